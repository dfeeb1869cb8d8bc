// The JSON API against a real server on 127.0.0.1: every call's answers and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "board-harness.h"
#include "board-version.h"
#include "http-date.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Escapes only the slash, which is enough for the names used here: github.com/q/r becomes
// github.com%2Fq%2Fr. The user parameter stays "ana" even when another member's token asks,
// because the board tells the caller by the token.
std::string peers_query(const std::string& repo) {
  std::string encoded;
  for (char c : repo) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return "/tarnwick?user=ana&repo=" + encoded;
}

TEST(Api, ShareJoinReportAndPeerQuery) {
  TestBoard board;
  json owner = board.share("ana", "github.com/q/r");
  EXPECT_EQ(owner["repo"], "github.com/q/r");
  const std::string code = owner["code"];
  EXPECT_EQ(code.size(), 8u);

  // A lower-case code is accepted; a taken name is kept distinct.
  std::string lower = code;
  // The cast matters: std::tolower is undefined for a negative value other than EOF, and a plain
  // char may be negative.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  json bo = board.join(lower, "ana");
  EXPECT_EQ(bo["user"], "ana (2)");
  EXPECT_EQ(bo["repo"], "github.com/q/r");
  EXPECT_NE(bo["token"], owner["token"]);

  board.report(owner["token"], {"src/a.c", "README"});
  board.report(bo["token"], {"src/a.c"}, "github.com/q/r", "feature/x");

  Answer answer = board.get(peers_query("github.com/q/r"), owner["token"]);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // ASSERT ends the test here if the list is empty, before the next line indexes into it.
  ASSERT_EQ(answer.json["peers"].size(), 1u);
  const json& peer = answer.json["peers"][0];
  EXPECT_EQ(peer["user"], "ana (2)");
  EXPECT_EQ(peer["branch"], "feature/x");
  EXPECT_EQ(peer["files"], json({"src/a.c"}));
  // The harness's clock moves only when a test advances it, so the time of the report can be
  // compared exactly.
  EXPECT_EQ(peer["seen"], board.clock().now_ms());

  // Same name, other member: the caller is left out by member, not by name.
  answer = board.get(peers_query("github.com/q/r"), bo["token"]);
  ASSERT_EQ(answer.json["peers"].size(), 1u);
  EXPECT_EQ(answer.json["peers"][0]["user"], "ana");
}

TEST(Api, PeersAreSameRepositoryAndRecentOnly) {
  TestBoard board;
  json owner = board.share();
  json bo = board.join(owner["code"], "bo");
  // Joining as bo used up the owner's first code, so cy needs a new invite.
  json cy = board.join(board.post("/invites", json::object(), owner["token"]).json["code"], "cy");
  json other = board.share("dee", "github.com/q/r");  // same repository, other project

  // Only bo meets both conditions: cy is in the project but reports another repository, and dee
  // reports the same repository from another project.
  board.report(bo["token"], {"a"}, "github.com/q/r");
  board.report(cy["token"], {"b"}, "github.com/elsewhere/z");
  board.report(other["token"], {"c"}, "github.com/q/r");

  // The lambda returns a value, so it must use EXPECT: a failing ASSERT does a plain return, which
  // compiles only in a void function.
  auto peer_names = [&] {
    Answer answer = board.get(peers_query("github.com/q/r"), owner["token"]);
    EXPECT_EQ(answer.status, 200u);
    std::vector<std::string> names;
    for (const json& peer : answer.json["peers"]) names.push_back(peer["user"]);
    return names;
  };
  EXPECT_EQ(peer_names(), std::vector<std::string>{"bo"});

  // No report arrives in between, so bo's report is 59 seconds old here and still counts, and 59 +
  // 2 = 61 seconds old at the next step, where it no longer does. A new report brings bo back at
  // once.
  board.clock().advance(seconds(59));
  EXPECT_EQ(peer_names(), std::vector<std::string>{"bo"});
  board.clock().advance(seconds(2));
  EXPECT_TRUE(peer_names().empty());
  board.report(bo["token"], {"a"});
  EXPECT_EQ(peer_names(), std::vector<std::string>{"bo"});

  // The repository parameter must be there; an empty one matches nothing reported here.
  EXPECT_EQ(board.get("/tarnwick?user=ana", owner["token"]).status, 400u);
  EXPECT_TRUE(board.get("/tarnwick?user=ana&repo=", owner["token"]).json["peers"].empty());
}

TEST(Api, ProjectsAndJoinRejectBadInput) {
  TestBoard board;
  struct Case {
    const char* path;
    // std::nullopt sends no body at all, which is a case of its own beside the malformed ones.
    std::optional<std::string> body;
    unsigned status;
  };
  // The line between the two statuses: a body with a missing, empty or wrongly typed member is
  // 400, while a well-formed one whose code fits no invite is 404. An empty code or one with a
  // hyphen falls under 404, as any other unknown code does.
  const Case cases[] = {
      {"/projects", R"({"user":"ana"})", 400},
      {"/projects", R"({"repo":"","user":"ana"})", 400},
      {"/projects", R"({"repo":"r","user":""})", 400},
      {"/projects", R"({"repo":7,"user":"ana"})", 400},
      {"/projects", "[]", 400},
      {"/projects", "{", 400},
      {"/projects", std::nullopt, 400},
      {"/join", R"({"code":"ABCDEFGH"})", 400},
      {"/join", R"({"code":"ABCDEFGH","user":""})", 400},
      {"/join", R"({"code":12345678,"user":"bo"})", 400},
      {"/join", R"({"code":"ABCDEFGH","user":"bo"})", 404},
      {"/join", R"({"code":"ABC-EFGH","user":"bo"})", 404},
      {"/join", R"({"code":"","user":"bo"})", 404},
  };
  for (const Case& c : cases) {
    Answer answer = board.post_raw(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body.value_or("(none)");
    EXPECT_FALSE(answer.error().empty()) << answer.body;
    if (c.status == 404) {
      EXPECT_EQ(answer.error(), "Invite not found or already used");
    }
  }
}

TEST(Api, InviteIsOneTime) {
  TestBoard board;
  json owner = board.share();
  board.join(owner["code"], "bo");
  // The second try uses a new name, so the refusal can only come from the spent code and not from
  // a clash of names.
  Answer again = board.post("/join", {{"code", owner["code"]}, {"user", "cy"}});
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.error(), "Invite not found or already used");

  Answer invite = board.post_raw("/invites", "{}", owner["token"]);
  ASSERT_EQ(invite.status, 200u);
  EXPECT_NE(invite.json["code"], owner["code"]);
  EXPECT_EQ(board.join(invite.json["code"], "cy")["repo"], "github.com/q/r");
  // No body at all is as good as {}.
  EXPECT_EQ(board.post_raw("/invites", std::nullopt, owner["token"]).status, 200u);
}

TEST(Api, MembersListsRolesAndTheCaller) {
  TestBoard board;
  json owner = board.share("ana");
  json bo = board.join(owner["code"], "bo");

  Answer mine = board.get("/members", owner["token"]);
  ASSERT_EQ(mine.status, 200u);
  EXPECT_TRUE(mine.json["youAreOwner"]);
  // The checks below go by position, so they also fix the order of the list: the owner first, then
  // the member who joined later.
  ASSERT_EQ(mine.json["members"].size(), 2u);
  EXPECT_EQ(mine.json["members"][0]["user"], "ana");
  EXPECT_EQ(mine.json["members"][0]["role"], "owner");
  EXPECT_TRUE(mine.json["members"][0]["me"]);
  EXPECT_EQ(mine.json["members"][1]["user"], "bo");
  EXPECT_EQ(mine.json["members"][1]["role"], "member");
  EXPECT_FALSE(mine.json["members"][1]["me"]);

  Answer theirs = board.get("/members", bo["token"]);
  EXPECT_FALSE(theirs.json["youAreOwner"]);
  EXPECT_TRUE(theirs.json["members"][1]["me"]);
  // The hash names the member, stays the same when its token changes, and is not the token.
  const std::string hash = theirs.json["members"][1]["hash"];
  // Owner and member must see the same hash for bo, because /revoke takes the hash that the owner
  // reads from this list.
  EXPECT_EQ(hash, mine.json["members"][1]["hash"]);
  EXPECT_EQ(hash.find(bo["token"].get<std::string>()), std::string::npos);
  json rotated = board.post_raw("/rotate", std::nullopt, bo["token"]).json;
  // Asked with the new token, as the old one stopped working with the rotation. The hash must
  // outlive it, or a list fetched earlier would no longer name the member.
  EXPECT_EQ(board.get("/members", rotated["token"]).json["members"][1]["hash"], hash);
}

TEST(Api, RevokeIsForTheOwnerAndEndsAccessAtOnce) {
  TestBoard board;
  json owner = board.share("ana");
  json bo = board.join(owner["code"], "bo");
  json cy = board.join(board.post("/invites", json::object(), owner["token"]).json["code"], "cy");
  // The members come as ana, bo, cy, so index 0 is the owner and index 1 is bo.
  json members = board.get("/members", owner["token"]).json["members"];
  const std::string owner_hash = members[0]["hash"];
  const std::string bo_hash = members[1]["hash"];
  // Fetched while bo still has access, to show further down that a view token ends together with
  // the member it was issued to.
  const std::string bo_view = board.post_raw("/viewtoken", std::nullopt, bo["token"]).json["token"];
  board.report(bo["token"], {"a"});

  // Four refusals, each with its own status: a plain member may not revoke anyone (403), the owner
  // cannot remove themselves (400), an unknown hash is 404 and a missing one 400. None of them may
  // change the list, which is counted at the end.
  EXPECT_EQ(board.post("/revoke", {{"hash", owner_hash}}, bo["token"]).status, 403u);
  EXPECT_EQ(board.post("/revoke", {{"hash", owner_hash}}, owner["token"]).status, 400u);
  EXPECT_EQ(board.post("/revoke", {{"hash", "nobody"}}, owner["token"]).status, 404u);
  EXPECT_EQ(board.post("/revoke", json::object(), owner["token"]).status, 400u);

  // A member of another project cannot be revoked from here.
  json stranger_owner = board.share("zed");
  json stranger = board.join(stranger_owner["code"], "yan");
  const std::string stranger_hash =
      board.get("/members", stranger_owner["token"]).json["members"][1]["hash"];
  // The hash is a real one, yet the answer is the same 404 as for "nobody", and the next line
  // shows that the stranger's token still works.
  EXPECT_EQ(board.post("/revoke", {{"hash", stranger_hash}}, owner["token"]).status, 404u);
  EXPECT_EQ(board.get("/members", stranger["token"]).status, 200u);

  Answer revoked = board.post("/revoke", {{"hash", bo_hash}}, owner["token"]);
  EXPECT_EQ(revoked.status, 200u) << revoked.body;
  // The clock has not moved since the tokens were issued, so these 401 answers come from the
  // revocation and not from expiry. Reading, reporting and the view token are each tried, since
  // each could be let through on its own.
  EXPECT_EQ(board.get("/members", bo["token"]).status, 401u);
  EXPECT_EQ(board.post("/report", {{"files", json::array()}}, bo["token"]).status, 401u);
  EXPECT_EQ(board.get("/board", bo_view).status, 401u);
  json after = board.get("/members", owner["token"]).json["members"];
  // Three members less bo leaves two, and cy moves up to index 1.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["user"], "cy");
  // bo's was the only report in this project and is still recent, so an empty list shows that it
  // no longer reaches peers once its member is revoked.
  EXPECT_TRUE(board.get(peers_query("github.com/q/r"), cy["token"]).json["peers"].empty());
}

TEST(Api, RotateReplacesTheToken) {
  TestBoard board;
  json owner = board.share();
  Answer rotated = board.post_raw("/rotate", std::nullopt, owner["token"]);
  ASSERT_EQ(rotated.status, 200u);
  EXPECT_EQ(board.get("/members", owner["token"]).status, 401u);
  EXPECT_EQ(board.get("/members", rotated.json["token"]).status, 200u);
  // A replaced token must not be good for another rotation either, or whoever still held it could
  // trade it for a working one.
  EXPECT_EQ(board.post_raw("/rotate", std::nullopt, owner["token"]).status, 401u);
}

TEST(Api, RacingRotationsLeaveExactlyOneToken) {
  TestBoard board;
  std::string token = board.share()["token"];
  // A race may not show in a single try, so it is run five times, each round starting from the
  // token that the round before issued.
  for (int round = 0; round < 5; ++round) {
    Answer first;
    Answer second;
    // Both threads only read token and each writes its own Answer; token is assigned again only
    // after both joins, so the test adds no data race of its own.
    std::thread a([&] { first = board.post_raw("/rotate", std::nullopt, token); });
    std::thread b([&] { second = board.post_raw("/rotate", std::nullopt, token); });
    a.join();
    b.join();
    std::vector<std::string> issued;
    // Exactly one request may win. The other finds its token already replaced and gets 401, as it
    // would if it had come later.
    for (const Answer* answer : {&first, &second}) {
      if (answer->status == 200) {
        issued.push_back(answer->json["token"]);
      } else {
        EXPECT_EQ(answer->status, 401u);
      }
    }
    // Must be an ASSERT: had both requests failed, issued[0] below would read past the end of an
    // empty list.
    ASSERT_EQ(issued.size(), 1u) << "round " << round;
    EXPECT_EQ(board.get("/members", token).status, 401u);
    token = issued[0];
    EXPECT_EQ(board.get("/members", token).status, 200u);
  }
}

TEST(Api, ViewTokenOnlyReadsTheBoardForAnHour) {
  TestBoard board;
  json owner = board.share();
  const std::string view = board.post_raw("/viewtoken", std::nullopt, owner["token"]).json["token"];
  ASSERT_FALSE(view.empty());

  EXPECT_EQ(board.get("/board", view).status, 200u);
  EXPECT_EQ(board.get("/board", owner["token"]).status, 200u);
  EXPECT_EQ(board.get("/members", view).status, 403u);
  EXPECT_EQ(board.get(peers_query("github.com/q/r"), view).status, 403u);
  // One body serves all five calls and carries members that the different calls read, so that a
  // 403 speaks of the kind of token and not of something missing from the body.
  for (const char* path : {"/revoke", "/invites", "/viewtoken", "/rotate", "/report"}) {
    Answer answer = board.post(
        path,
        {{"hash", "x"}, {"branch", ""}, {"files", json::array()}, {"repo", ""}, {"user", "x"}},
        view);
    EXPECT_EQ(answer.status, 403u) << path;
    EXPECT_FALSE(answer.error().empty());
  }

  // The view token is good for 3600 seconds with the end left out: it works 3599 seconds after it
  // was issued and is refused one second later.
  board.clock().advance(seconds(3599));
  EXPECT_EQ(board.get("/board", view).status, 200u);
  board.clock().advance(seconds(1));
  EXPECT_EQ(board.get("/board", view).status, 401u);
}

TEST(Api, BoardShowsEveryMemberWithTheirLatestReport) {
  TestBoard board;
  json owner = board.share("ana");
  board.join(owner["code"], "bo");
  board.report(owner["token"], {"x", "y"}, "github.com/q/r", "main");
  Answer answer = board.get("/board", owner["token"]);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json["repo"], "github.com/q/r");
  EXPECT_EQ(answer.json["now"], board.clock().now_ms());
  ASSERT_EQ(answer.json["members"].size(), 2u);
  const json& ana = answer.json["members"][0];
  EXPECT_EQ(ana["user"], "ana");
  EXPECT_EQ(ana["branch"], "main");
  EXPECT_EQ(ana["files"], json({"x", "y"}));
  EXPECT_EQ(ana["seen"], board.clock().now_ms());
  EXPECT_TRUE(ana["active"]);
  // bo has joined but not reported. Such a member is still listed, with a null time and not
  // active, whereas a peer answer leaves them out.
  const json& bo = answer.json["members"][1];
  EXPECT_EQ(bo["user"], "bo");
  EXPECT_TRUE(bo["seen"].is_null());
  EXPECT_FALSE(bo["active"]);
}

// Lists too large to copy into each answer are written from the stored report, over several
// turns of writing: the answers must come out whole, as compact JSON.
TEST(Api, LargeFileListsComeOutWholeInBoardAndPeerAnswers) {
  TestBoard board;
  json owner = board.share("ana");
  json bo = board.join(owner["code"], "bo");
  json cy = board.join(board.post("/invites", json::object(), owner["token"]).json["code"], "cy");
  // dee never reports, so the board answer also has to write an empty list after the large ones.
  board.join(board.post("/invites", json::object(), owner["token"]).json["code"], "dee");
  std::vector<std::string> ana_files, bo_files;
  // ana's paths hold quotes, a tab and a two-byte letter, so that escaping is tried in a large
  // list; bo's are plain. The paths alone come to 314,890 and 310,890 bytes, together 625,780,
  // which is above the 524,288 that the size check below asks for.
  for (int i = 0; i < 4000; ++i) {
    ana_files.push_back("src/" + std::to_string(i) + "/\"q\" caf\xc3\xa9\t" + std::string(60, 'a'));
    bo_files.push_back("lib/" + std::to_string(i) + std::string(70, 'b'));
  }
  board.report(owner["token"], ana_files, "github.com/q/r", "main");
  board.report(bo["token"], bo_files, "github.com/q/r", "feature/\"x\"");
  board.report(cy["token"], {"small"});

  Answer answer = board.get("/board", owner["token"]);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_GT(answer.body.size(), 2 * 256 * 1024u);
  // nlohmann::json sorts object members by name, so its dump equals the body only if the board
  // writes compact JSON with the members in alphabetical order and escapes as the library does.
  EXPECT_EQ(answer.json.dump(), answer.body);
  ASSERT_EQ(answer.json["members"].size(), 4u);
  EXPECT_EQ(answer.json["members"][0]["files"], json(ana_files));
  EXPECT_EQ(answer.json["members"][1]["files"], json(bo_files));
  EXPECT_EQ(answer.json["members"][1]["branch"], "feature/\"x\"");
  EXPECT_EQ(answer.json["members"][2]["files"], json({"small"}));
  EXPECT_EQ(answer.json["members"][3]["files"], json::array());

  // cy asks, so that both large lists are in one answer: the caller is left out and dee has no
  // report, which leaves two peers.
  answer = board.get(peers_query("github.com/q/r"), cy["token"]);
  ASSERT_EQ(answer.status, 200u);
  // ordered_json keeps the members in the order they were read. Plain json would sort them, and
  // this comparison would then also demand alphabetical order of the peer answer.
  EXPECT_EQ(nlohmann::ordered_json::parse(answer.body).dump(), answer.body);
  ASSERT_EQ(answer.json["peers"].size(), 2u);
  EXPECT_EQ(answer.json["peers"][0]["files"], json(ana_files));
  EXPECT_EQ(answer.json["peers"][1]["files"], json(bo_files));
}

TEST(Api, EveryTokenCallWantsAValidToken) {
  TestBoard board;
  json owner = board.share();
  const std::string rotated_away = owner["token"];
  // The answer with the new token is dropped on purpose: the test needs only the old one, which
  // from here on is a token that used to be valid.
  board.post_raw("/rotate", std::nullopt, rotated_away);
  // The second text of each pair only names the case in the failure message.
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"", "missing"},
      {"Bearer", "empty"},
      {"Bearer nonsense", "unknown"},
      {"Basic " + rotated_away, "other scheme"},
      {"Bearer " + rotated_away, "rotated"},
  };
  const std::vector<std::pair<boost::beast::http::verb, std::string>> calls = {
      {boost::beast::http::verb::get, "/members"},
      {boost::beast::http::verb::post, "/revoke"},
      {boost::beast::http::verb::post, "/invites"},
      {boost::beast::http::verb::post, "/viewtoken"},
      {boost::beast::http::verb::post, "/rotate"},
      {boost::beast::http::verb::post, "/report"},
      {boost::beast::http::verb::get, "/tarnwick?user=a&repo=b"},
      {boost::beast::http::verb::get, "/board"},
  };
  for (const auto& [authorization, what] : credentials) {
    for (const auto& [method, path] : calls) {
      Headers headers = {{"Content-Type", "application/json"}};
      if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
      // The body "{}" lacks what some calls need: /revoke answers it with 400 when the token is
      // good. A 401 here therefore shows that the token is checked before the body.
      Answer answer =
          http_request(board.port(), method, path,
                       method == boost::beast::http::verb::post ? std::optional<std::string>("{}")
                                                                : std::nullopt,
                       headers);
      EXPECT_EQ(answer.status, 401u) << path << " with a " << what << " token";
      EXPECT_FALSE(answer.error().empty());
    }
  }
}

TEST(Api, HealthNamesTheBoardAndItsFeaturesAndNothingElse) {
  TestBoard board;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(board.get("/readyz").json, (json{{"ok", true}}));
  namespace http = boost::beast::http;
  Answer answer = http_request(board.port(), http::verb::get, "/healthz", std::nullopt,
                               {{"Origin", "tarnwick://localhost"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json["ok"], true);
  EXPECT_EQ(answer.json["version"], TARNWICK_VERSION);
  // The features are searched for one by one, so their order is free and further ones may be added
  // without breaking the test.
  EXPECT_NE(std::find(answer.json["features"].begin(), answer.json["features"].end(), "lines"),
            answer.json["features"].end());
  EXPECT_NE(std::find(answer.json["features"].begin(), answer.json["features"].end(), "push"),
            answer.json["features"].end());
  EXPECT_NE(std::find(answer.json["features"].begin(), answer.json["features"].end(), "unpushed"),
            answer.json["features"].end());
  // With ok, version and features checked above, a size of three means that the answer has no
  // other member.
  EXPECT_EQ(answer.json.size(), 3U);
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "tarnwick://localhost");
  EXPECT_EQ(http_request(board.port(), http::verb::post, "/healthz", "{}").status, 405u);
}

TEST(Api, HeadAnswersWhereGetDoesWithoutABody) {
  TestBoard board;
  const std::string token = board.share()["token"];
  for (const std::string path : {"/", "/board.js", "/healthz", "/readyz", "/board"}) {
    const Headers auth = {{"Authorization", "Bearer " + token}};
    // The GET answer supplies the length and type that HEAD must repeat. The board's clock stands
    // still, so the time inside the /board answer does not change its length between the two
    // requests.
    Answer get = board.get(path, token);
    ASSERT_EQ(get.status, 200u) << path;
    // HEAD, then GET on the same connection: a body after the HEAD answer would be read as
    // the start of the next answer.
    const std::string reply =
        raw_exchange(board.port(),
                     "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                         "\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     seconds(10));
    // The first blank line ends the HEAD answer's header. What follows it must be the status line
    // of the second answer.
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << path << ": " << reply;
    const std::string head = reply.substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << path << ": " << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body.size())), std::string::npos)
        << path << ": " << head;
    EXPECT_EQ(head.find("Content-Type: " + get.header("Content-Type")) != std::string::npos, true)
        << path << ": " << head;
    EXPECT_TRUE(reply.substr(head_end + 4).starts_with("HTTP/1.1 200"))
        << path << ": a body followed the HEAD answer: " << reply.substr(head_end + 4, 80);
  }
  // HEAD is allowed only where GET is. /projects takes POST alone, so HEAD is refused like any
  // other wrong method.
  Answer head_post = http_request(board.port(), boost::beast::http::verb::head, "/projects");
  EXPECT_EQ(head_post.status, 405u);
}

TEST(Api, AnswersCarryTheDate) {
  TestBoard board;
  for (const std::string path : {"/healthz", "/", "/nothing-here"}) {
    const std::string date = board.get(path).header("Date");
    std::tm parsed{};
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    // strptime gives null when the text does not fit the pattern, and otherwise points behind the
    // last character read; the end of the string there means that nothing follows "GMT".
    ASSERT_TRUE(end && *end == '\0') << path << ": " << date;
    // The header follows real time and not the clock that the tests move, hence std::time. timegm
    // reads the fields as UTC, and five seconds leave room for a slow run.
    EXPECT_LE(std::abs(timegm(&parsed) - std::time(nullptr)), 5) << date;
  }
  // Two fixed times for what the live check may not meet on a given day: a one-digit day, which
  // must be written "06", and the leap day of a year divisible by 400.
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(Api, WrongMethodsAndPaths) {
  TestBoard board;
  namespace http = boost::beast::http;
  struct Case {
    http::verb method;
    const char* path;
    unsigned status;
    const char* allow;
  };
  // No request here carries a token or a query, yet /members and /tarnwick answer 405 and not 401
  // or 400: the method is checked first. A trailing slash makes a different path, so /projects/ is
  // 404, without an Allow header.
  const Case cases[] = {
      {http::verb::get, "/projects", 405, "POST"},
      {http::verb::put, "/join", 405, "POST"},
      {http::verb::post, "/members", 405, "GET, HEAD"},
      {http::verb::delete_, "/tarnwick", 405, "GET, HEAD"},
      {http::verb::post, "/", 405, "GET, HEAD"},
      {http::verb::get, "/nothing-here", 404, ""},
      {http::verb::get, "/projects/", 404, ""},
  };
  for (const Case& c : cases) {
    Answer answer = http_request(board.port(), c.method, c.path, std::nullopt, {});
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.header("Allow"), c.allow) << c.path;
    EXPECT_FALSE(answer.error().empty()) << c.path;
  }
}

TEST(Api, MalformedBodiesNeverAnswer5xx) {
  TestBoard board;
  json owner = board.share();
  const std::string token = owner["token"];
  // 200,000 arrays inside each other. A reader that calls itself for each level could run out of
  // stack on this and take the whole process down instead of answering.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  const std::vector<std::string> bodies = {
      "",
      "{",
      "null",
      "[]",
      "\"text\"",
      "42",
      "{\"a\":1}{",
      "\xff\xfe{}",
      "{\"repo\":\"\xc3\x28\",\"user\":\"x\"}",
      R"({"files":"a.c"})",
      R"({"files":[1,2]})",
      R"({"files":[["a"]]})",
      R"({"files":{"a":1}})",
      R"({"branch":false,"files":[]})",
      R"({"repo":{},"files":[]})",
      R"({"user":1,"files":[]})",
      R"({"hash":null})",
      R"({"hash":["x"]})",
      R"({"code":null,"user":null})",
      deep,
  };
  // Each body goes to each call, with a valid token so that the calls that want one get as far as
  // reading it.
  for (const char* path : {"/projects", "/join", "/revoke", "/invites", "/report"}) {
    for (const std::string& body : bodies) {
      Answer answer = board.post_raw(path, body, token);
      // Only "below 500" is asked for, since a body that is wrong for one call may be acceptable
      // to another. The message shows 40 characters at most, which keeps the deep body out of it.
      EXPECT_LT(answer.status, 500u) << path << " " << body.substr(0, 40);
      EXPECT_TRUE(answer.json.is_object()) << path << " " << body.substr(0, 40);
    }
  }
  // A report with the wrong member types is refused, not half-recorded.
  const std::string fresh = board.share("bo")["token"];
  // Sent to a new project with a single member who has not reported yet, so a "seen" that is still
  // null proves that nothing of the refused report was stored.
  EXPECT_EQ(board.post_raw("/report", R"({"files":["a",1]})", fresh).status, 400u);
  EXPECT_EQ(board.get("/board", fresh).json["members"][0]["seen"], nullptr);
}

TEST(Api, ReportsKeepTheirFirstFilesAndRefuseLargeBodies) {
  Options options = TestBoard::test_options();
  // Small limits, so that both can be passed with little data: a fourth file for the first, and a
  // single name of 3000 characters for the 2048-byte body.
  options.policy.max_files = 3;
  options.limits.max_body = 2048;
  TestBoard board(options);
  json owner = board.share();
  board.report(owner["token"], {"a", "b", "c"});
  // One file over the limit: "d" is left out and the first three stay, in the order sent.
  board.report(owner["token"], {"a", "b", "c", "d"});
  EXPECT_EQ(board.get("/board", owner["token"]).json["members"][0]["files"],
            json::array({"a", "b", "c"}));
  Answer too_big = board.post("/report", {{"files", {std::string(3000, 'x')}}}, owner["token"]);
  EXPECT_EQ(too_big.status, 413u);
  // The board still serves others after refusing a body.
  EXPECT_EQ(board.get("/members", owner["token"]).status, 200u);
}

TEST(Api, CorsAnswersTheAppOriginAndAddedOnesOnly) {
  Options options = TestBoard::test_options();
  // Added to the list and not put in its place, so the loop below can demand that the app's own
  // origin still works beside it.
  options.allowed_origins.push_back("https://team.example");
  TestBoard board(options);
  namespace http = boost::beast::http;
  // The question a browser asks before the real request. It carries no token, so it has to be
  // answered without one.
  auto preflight = [&](const std::string& origin) {
    return http_request(board.port(), http::verb::options, "/members", std::nullopt,
                        {{"Origin", origin},
                         {"Access-Control-Request-Method", "GET"},
                         {"Access-Control-Request-Headers", "authorization,content-type"}});
  };
  for (const std::string& origin :
       {std::string("tarnwick://localhost"), std::string("https://team.example")}) {
    Answer answer = preflight(origin);
    EXPECT_EQ(answer.status, 204u);
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "authorization, content-type");
    EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST");
    EXPECT_EQ(answer.header("Access-Control-Allow-Credentials"), "");
    // The answer differs by origin, so Vary must say so, or a cache could hand one origin's answer
    // to another.
    EXPECT_EQ(answer.header("Vary"), "Origin");
  }
  // Without these headers a browser does not go on to the real request.
  Answer foreign = preflight("https://evil.example");
  EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(foreign.header("Access-Control-Allow-Headers"), "");
  EXPECT_EQ(foreign.header("Access-Control-Allow-Methods"), "");

  // Answers, errors included, carry the header so that the page can read them.
  const Headers app = {{"Origin", "tarnwick://localhost"}};
  json owner = board.share();
  Answer ok = board.get("/members", owner["token"], app);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "tarnwick://localhost");
  EXPECT_EQ(ok.header("Vary"), "Origin");
  Answer denied = board.get("/members", "bad", app);
  EXPECT_EQ(denied.status, 401u);
  EXPECT_EQ(denied.header("Access-Control-Allow-Origin"), "tarnwick://localhost");
  Answer created = board.post("/projects", {{"repo", "r"}, {"user", "u"}}, "", app);
  EXPECT_EQ(created.header("Access-Control-Allow-Origin"), "tarnwick://localhost");
  // The origin does not decide access, the token does: the call succeeds, but without the header a
  // browser keeps the answer from the page that asked.
  Answer elsewhere = board.get("/members", owner["token"], {{"Origin", "https://evil.example"}});
  EXPECT_EQ(elsewhere.status, 200u);
  EXPECT_EQ(elsewhere.header("Access-Control-Allow-Origin"), "");
}

}  // namespace
}  // namespace tarnwick::board::testing

namespace tarnwick::board::testing {
namespace {

// "lines", "reference" and "unpushed" are passed on as sent, in the peer answer and the board
// alike; a report without them gives answers of the same members as before, and clears them.
TEST(Api, LinesReferenceAndUnpushedReachPeersAndTheBoardOnlyWhenSent) {
  TestBoard board;
  json owner = board.share();
  const std::string token = owner["token"];
  // Holds the joined member's token and not the name; both are needed below, one to ask with and
  // one to search for.
  const std::string mate =
      board.join(board.post("/invites", json::object(), token).json["code"], "mate")["token"];
  // Each hunk is two numbers and a fingerprint of 16 hex digits. u.c has an empty hunk list and is
  // not among the files of the report; its entry must come through unchanged all the same.
  const json lines = {{"a.c",
                       {{"base", std::string(40, '1')},
                        {"hunks", {{0, 0, std::string(16, 'a')}, {7, 2, std::string(16, 'b')}}}}},
                      {"u.c", {{"base", std::string(40, '2')}, {"hunks", json::array()}}}};
  const std::string reference(64, 'c');
  // This becomes an array of two strings. nlohmann::json makes an object from a braced list only
  // when each element is itself a pair that begins with a string, as in the lines value above.
  const json unpushed = {"u.c", "docs/v.md"};
  ASSERT_EQ(board
                .post("/report",
                      {{"branch", "m"},
                       {"files", {"a.c", "b.c"}},
                       {"lines", lines},
                       {"reference", reference},
                       {"repo", "github.com/q/r"},
                       {"unpushed", unpushed},
                       {"user", "ana"}},
                      token)
                .status,
            200u);
  board.report(mate, {"a.c"});
  // Hides the function of the same name within this test. The slashes are already escaped, and "x"
  // is nobody's name, which does no harm because the token tells who asks.
  const std::string peers_query = "/tarnwick?user=x&repo=github.com%2Fq%2Fr";
  const json of_ana = board.get(peers_query, mate).json["peers"][0];
  EXPECT_EQ(of_ana["lines"], lines);
  EXPECT_EQ(of_ana["reference"], reference);
  EXPECT_EQ(of_ana["unpushed"], unpushed);
  const json of_mate = board.get(peers_query, token).json["peers"][0];
  // Compares the whole object, so a member that was not sent must be absent: a null or empty
  // "lines" would fail here.
  EXPECT_EQ(of_mate, (json{{"user", "mate"},
                           {"branch", "main"},
                           {"files", {"a.c"}},
                           {"seen", board.clock().now_ms()}}));
  // Searches by name, so these checks do not depend on the order of members; a name not found
  // gives null.
  const auto on_board = [&](const std::string& user) {
    const json members = board.get("/board", token).json["members"];
    for (const json& member : members) {
      if (member["user"] == user) return member;
    }
    return json();
  };
  EXPECT_EQ(on_board("ana")["lines"], lines);
  EXPECT_EQ(on_board("ana")["reference"], reference);
  EXPECT_EQ(on_board("ana")["unpushed"], unpushed);
  EXPECT_EQ(on_board("mate"), (json{{"active", true},
                                    {"branch", "main"},
                                    {"files", {"a.c"}},
                                    {"seen", board.clock().now_ms()},
                                    {"user", "mate"}}));

  // An empty list is passed on as one; the member's next report without them leaves none.
  ASSERT_EQ(board
                .post("/report",
                      {{"branch", "m"},
                       {"files", {"a.c"}},
                       {"repo", "github.com/q/r"},
                       {"unpushed", json::array()},
                       {"user", "ana"}},
                      token)
                .status,
            200u);
  EXPECT_EQ(board.get(peers_query, mate).json["peers"][0]["unpushed"], json::array());
  // This report sent "unpushed" but no "reference", so the earlier reference must be gone: a
  // report replaces the last one as a whole and is not merged into it.
  EXPECT_FALSE(on_board("ana").contains("reference"));
  board.report(token, {"a.c"});
  const json plain = board.get(peers_query, mate).json["peers"][0];
  EXPECT_FALSE(plain.contains("unpushed") || plain.contains("reference") || plain.contains("lines"))
      << plain;
}

}  // namespace
}  // namespace tarnwick::board::testing
