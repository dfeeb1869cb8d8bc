// What the board refuses from outside: malformed targets, incomplete or repeated bodies, other
// content types, oversized fields, look-alike names; and what its refusals say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "asio.h"
#include "board-harness.h"
#include "db-path.h"
#include "postgres-conninfo.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A report with the four required members, each of the right type. It is sent after a run of
// refused bodies, with the same token, to show that the refusals came from the bodies alone.
const json kReport = {{"branch", "main"}, {"files", {"a.c"}}, {"repo", "r"}, {"user", "x"}};

TEST(InputRules, TargetsNotStartingWithASlashGet400) {
  TestBoard board;
  // The version and headers are added to each line below, so the target is the only thing wrong.
  // "OPTIONS *" is a legal form in HTTP, yet it gets 400 as well, because the rule is simply that
  // a target begins with a slash.
  for (const char* line : {"GET ?x", "POST ?projects", "GET x/board", "OPTIONS *"}) {
    const std::string reply = raw_exchange(
        board.port(), std::string(line) + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        seconds(5));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << line << ": " << reply.substr(0, 40);
    // Even a request refused this early is answered with a JSON error object and not with a bare
    // status line.
    EXPECT_NE(reply.find("{\"error\":"), std::string::npos) << line;
  }
}

TEST(InputRules, ReportsNeedAllFourMembersOfTheirTypesAndNoRepeatedKey) {
  TestBoard board;
  const std::string token = board.share()["token"];
  // Each body has exactly one thing wrong, so the expected message does not depend on the order of
  // the checks. They are raw strings because a json object holds a key only once and could not
  // carry the repeated ones. The last case repeats k inside the unknown member x: the rule reaches
  // every depth, even where the board has no use for the value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"branch":"m","repo":"r","user":"u"})", "files is required"},
      {R"({"branch":"m","files":[],"user":"u"})", "repo is required"},
      {R"({"files":[],"repo":"r","user":"u"})", "branch is required"},
      {R"({"branch":"m","files":[],"repo":"r"})", "user is required"},
      {R"({"branch":null,"files":[],"repo":"r","user":"u"})", "branch must be a string"},
      {R"({"branch":"m","files":null,"repo":"r","user":"u"})", "files must be an array of strings"},
      {R"({"branch":"m","files":[],"repo":"r","user":7})", "user must be a string"},
      {R"({"branch":"m","files":["a"],"files":["b"],"repo":"r","user":"u"})",
       "The request body repeats a key"},
      {R"({"branch":"m","files":[],"repo":"r","user":"u","x":{"k":1,"k":2}})",
       "The request body repeats a key"},
  };
  for (const auto& [body, message] : cases) {
    Answer answer = board.post_raw("/report", body, token);
    EXPECT_EQ(answer.status, 400u) << body;
    EXPECT_EQ(answer.error(), message) << body;
  }
  // A null "seen" shows that none of the refused reports left a trace on the member; a check that
  // ran after storing would show up here.
  EXPECT_EQ(board.get("/board", token).json["members"][0]["seen"], nullptr);
  EXPECT_EQ(board.post_raw("/report", kReport.dump(), token).status, 200u);
}

TEST(InputRules, OtherBodiesWithARepeatedKeyAreRefused) {
  TestBoard board;
  Answer answer = board.post_raw("/projects", R"({"repo":"a","user":"u","repo":"b"})");
  EXPECT_EQ(answer.status, 400u);
  // Here the answer names the repeated key, while the same fault in a report gets the message
  // without a name.
  EXPECT_EQ(answer.error(), "The request body repeats the key repo");
  // The repeated key sits in an object within an array and has the same value both times, and is
  // refused all the same. A well-formed join with an unknown code gets 404, so the 400 also shows
  // that the body is checked before the code is looked up.
  EXPECT_EQ(board.post_raw("/join", R"({"code":"AAAAAAAA","user":"u","x":[{"a":1,"a":1}]})").status,
            400u);
  // The same key in two different objects is not a repetition.
  EXPECT_EQ(board.post_raw("/projects", R"({"repo":"a","user":"u","x":{"repo":1}})").status, 200u);
}

TEST(InputRules, WritesNeedAJsonContentType) {
  TestBoard board;
  namespace http = boost::beast::http;
  // The body is valid for /projects, so the content type alone decides between 200 and 415.
  const std::string body = R"({"repo":"r","user":"u"})";
  struct Case {
    const char* type;
    unsigned status;
  };
  // Letter case and parameters such as charset do not matter, but the type itself must match in
  // full: application/jsonp begins with the right text and still gets 415.
  const Case cases[] = {
      {"text/plain", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"", 415},
      {"application/jsonp", 415},
      {"application/json", 200},
      {"Application/JSON; charset=utf-8", 200},
  };
  for (const Case& c : cases) {
    Headers headers;
    // The empty type stands for a request with no Content-Type header at all, which is refused
    // like a wrong one.
    if (*c.type) headers.emplace_back("Content-Type", c.type);
    Answer answer = http_request(board.port(), http::verb::post, "/projects", body, headers);
    EXPECT_EQ(answer.status, c.status) << c.type;
    if (c.status == 415) {
      EXPECT_EQ(answer.error(), "Content-Type must be application/json");
    }
  }
}

TEST(InputRules, FieldsHaveLimitsNamedInTheAnswer) {
  Options options = TestBoard::test_options();
  // Ten bytes is the total for the paths of one report. It matters only to the last two requests
  // of the test; the limits on single fields are separate and do not move with it.
  options.policy.max_report_bytes = 10;
  TestBoard board(options);
  const std::string token = board.share()["token"];
  // The two accented letters take two bytes each, so the name is 100 characters but 102 bytes.
  // That it passes shows the limit on user counts characters, whereas the limits on repo, branch
  // and paths count bytes.
  const std::string name100 = std::string(98, 'a') + "\xc3\xab\xc3\xab";  // 100 characters
  EXPECT_EQ(board.post("/projects", {{"repo", "r"}, {"user", name100}}).status, 200u);
  // Each value is one past its limit, 101 characters and 1025 bytes, so a limit that is off by one
  // in either direction fails here or in the requests that sit exactly on it.
  const std::vector<std::pair<json, std::string>> projects = {
      {{{"repo", "r"}, {"user", name100 + "a"}}, "user must be at most 100 characters"},
      {{{"repo", std::string(1025, 'r')}, {"user", "u"}}, "repo must be at most 1024 bytes"},
  };
  for (const auto& [body, message] : projects) {
    Answer answer = board.post("/projects", body);
    EXPECT_EQ(answer.status, 400u) << message;
    EXPECT_EQ(answer.error(), message);
  }
  const std::string code = board.post("/invites", json::object(), token).json["code"];
  // The code is a fresh valid one, so nothing but the name can be the reason for the refusal.
  EXPECT_EQ(board.post("/join", {{"code", code}, {"user", std::string(101, 'b')}}).error(),
            "user must be at most 100 characters");

  const std::vector<std::pair<json, std::string>> reports = {
      {{{"branch", "m"}, {"files", {std::string(4097, 'p')}}, {"repo", "r"}, {"user", "u"}},
       "each path in files must be at most 4096 bytes"},
      {{{"branch", "m"}, {"files", json::array()}, {"repo", std::string(1025, 'r')}, {"user", "u"}},
       "repo must be at most 1024 bytes"},
      {{{"branch", std::string(1025, 'b')}, {"files", json::array()}, {"repo", "r"}, {"user", "u"}},
       "branch must be at most 1024 bytes"},
  };
  for (const auto& [body, message] : reports) {
    Answer answer = board.post("/report", body, token);
    EXPECT_EQ(answer.status, 400u) << message;
    EXPECT_EQ(answer.error(), message);
  }
  // Path and repo are exactly at their limits and pass. The path is also far past the ten bytes in
  // total, yet the answer is 200: a path too long by itself refuses the report, while a list too
  // long in sum is only cut.
  EXPECT_EQ(board
                .post("/report",
                      {{"branch", "m"},
                       {"files", {std::string(4096, 'p')}},
                       {"repo", std::string(1024, 'r')},
                       {"user", "u"}},
                      token)
                .status,
            200u);

  // Past the total size a report keeps its first paths, as past the count.
  board.report(token, {"abcd", "efgh", "ij", "k"});
  // The sizes add up as 4 + 4 + 2 = 10, which is still allowed, and "k" would make 11. The total
  // therefore includes its bound and counts the bytes of the paths alone, without quotes or
  // commas.
  EXPECT_EQ(board.get("/board", token).json["members"][0]["files"], json({"abcd", "efgh", "ij"}));
}

// The optional "lines" member: each wrong shape gets 400 naming what is wrong, the caps hold,
// and what passes reaches the peers as it was sent, only for the paths the report keeps.
TEST(InputRules, LinesAreCheckedAndCappedAndKeptOnlyForKeptPaths) {
  Options options = TestBoard::test_options();
  // The reports below name three files, so the third, c.c, is always the one cut.
  options.policy.max_files = 2;
  TestBoard board(options);
  json owner = board.share();
  const std::string token = owner["token"];
  const std::string mate =
      board.join(board.post("/invites", json::object(), token).json["code"], "mate")["token"];
  const std::string base(40, 'a');
  const std::string fp(16, 'f');
  // The lines value is spliced in as text. Built as a json object, its keys would be sorted and
  // repeated ones lost, and both the repeated a.c and the out-of-order paths below depend on being
  // sent as written.
  const auto with_lines = [](const std::string& lines) {
    return R"({"branch":"m","files":["a.c","b.c","c.c"],"lines":)" + lines +
           R"(,"repo":"github.com/q/r","user":"u"})";
  };
  const auto entry = [&](const std::string& hunks) {
    return R"({"base":")" + base + R"(","hunks":)" + hunks + "}";
  };
  // An entry must have exactly base and hunks: one missing or one more gives the same message. A
  // hunk number that is a string fails on shape, while -1, 1.5 and 4294967296 (two to the 32nd,
  // one past the largest) are numbers and fail on range. Ids must be in lower case, so forty times
  // "A" is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "lines must be an object of {\"base\", \"hunks\"} per path"},
      {"7", "lines must be an object of {\"base\", \"hunks\"} per path"},
      {R"({"a.c":[]})", "each entry of lines must be {\"base\": blob id, \"hunks\": [...]}"},
      {R"({"a.c":{"hunks":[]}})",
       "each entry of lines must be {\"base\": blob id, \"hunks\": [...]}"},
      {R"({"a.c":{"base":")" + base + R"(","hunks":[],"x":1}})",
       "each entry of lines must be {\"base\": blob id, \"hunks\": [...]}"},
      {R"({"a.c":{"base":"abc","hunks":[]}})",
       "lines base must be a blob id (40 or 64 hex digits)"},
      {R"({"a.c":{"base":")" + std::string(40, 'A') + R"(","hunks":[]}})",
       "lines base must be a blob id (40 or 64 hex digits)"},
      {R"({"a.c":)" + entry("[[1,2]]") + "}",
       "each hunk in lines must be [start, count, \"fingerprint\"]"},
      {R"({"a.c":)" + entry(R"([[1,2,")" + fp + R"(",4]])") + "}",
       "each hunk in lines must be [start, count, \"fingerprint\"]"},
      {R"({"a.c":)" + entry(R"([["1",2,")" + fp + R"("]])") + "}",
       "each hunk in lines must be [start, count, \"fingerprint\"]"},
      {R"({"a.c":)" + entry(R"([[-1,2,")" + fp + R"("]])") + "}",
       "lines hunk start and count must be whole numbers up to 4294967295"},
      {R"({"a.c":)" + entry(R"([[1,4294967296,")" + fp + R"("]])") + "}",
       "lines hunk start and count must be whole numbers up to 4294967295"},
      {R"({"a.c":)" + entry(R"([[1.5,2,")" + fp + R"("]])") + "}",
       "lines hunk start and count must be whole numbers up to 4294967295"},
      {R"({"a.c":)" + entry(R"([[0,2,")" + fp + R"("]])") + "}",
       "lines hunk start must be at least 1 when its count is not 0"},
      {R"({"a.c":)" + entry(R"([[1,2,"xyz"]])") + "}",
       "lines hunk fingerprints must be 16 hex digits"},
      {R"({"a.c":)" + entry("[]") + R"(,"a.c":)" + entry("[]") + "}",
       "The request body repeats a key"},
      {R"({"z.c":)" + entry("[]") + "}", "lines names a path in neither files nor unpushed"},
  };
  for (const auto& [lines, message] : cases) {
    Answer answer = board.post_raw("/report", with_lines(lines), token);
    EXPECT_EQ(answer.status, 400u) << lines;
    EXPECT_EQ(answer.error(), message) << lines;
  }

  std::string many = "[";
  // The bound is inclusive on purpose: i runs from 0 to 1000 and gives 1001 hunks, one more than
  // allowed. Their starts are 1, 3, 5 and so on up to 2001, so every hunk is valid by itself and
  // only the count is at fault.
  for (int i = 0; i <= 1000; ++i)
    many += (i ? ",[" : "[") + std::to_string(2 * i + 1) + R"(,1,")" + fp + R"("])";
  many += "]";
  EXPECT_EQ(board.post_raw("/report", with_lines(R"({"a.c":)" + entry(many) + "}"), token).error(),
            "lines may hold at most 1000 hunks per file");
  // 256 KiB across files, each within its hunk cap.
  std::string big_files = R"(["a.c")";
  std::string big_lines = "{";
  // 900 hunks stay under the cap of 1000 per file. At up to 27 bytes each they make about 24 KB of
  // text, so the twelve files below come to about 290 KB, past the 262144 bytes allowed for lines
  // as a whole.
  std::string nine_hundred = "[";
  for (int i = 0; i < 900; ++i)
    nine_hundred += (i ? ",[" : "[") + std::to_string(i + 1) + R"(,1,")" + fp + R"("])";
  nine_hundred += "]";
  for (int f = 0; f < 12; ++f) {
    const std::string path = "f" + std::to_string(f) + ".c";
    // Each path must also be listed in files, or the answer would be the one about an unknown
    // path. Only two of these thirteen files would be kept, so the size error shows that lines is
    // measured as sent, before the cut to max_files.
    big_files += ",\"" + path + "\"";
    big_lines += (f ? ",\"" : "\"") + path + "\":" + entry(nine_hundred);
  }
  big_lines += "}";
  EXPECT_EQ(board
                .post_raw("/report",
                          R"({"branch":"m","files":)" + big_files + R"(],"lines":)" + big_lines +
                              R"(,"repo":"r","user":"u"})",
                          token)
                .error(),
            "lines must be at most 262144 bytes");

  // Sent out of order, kept in path order; c.c is past max_files, so its lines go with it.
  const std::string b_entry = entry(R"([[3,0,")" + fp + R"("]])");
  const std::string a_entry = entry(R"([[1,2,")" + fp + R"("],[9,1,")" + fp + R"("]])");
  // Lines for c.c are accepted although c.c itself gets cut, while z.c above was refused. The
  // paths in lines are matched against files as sent and not as kept, so a client need not know
  // the board's caps.
  const std::string c_entry = entry("[]");
  ASSERT_EQ(board
                .post_raw("/report",
                          with_lines(R"({"c.c":)" + c_entry + R"(,"b.c":)" + b_entry +
                                     R"(,"a.c":)" + a_entry + "}"),
                          token)
                .status,
            200u);
  const Answer peers = board.get("/tarnwick?user=mate&repo=github.com%2Fq%2Fr", mate);
  ASSERT_EQ(peers.status, 200u);
  // Searching the raw body checks order and spelling too, which comparing parsed objects would
  // hide. The brace directly after the entry of b.c proves that nothing for c.c follows.
  EXPECT_NE(peers.body.find(R"("lines":{"a.c":)" + a_entry + R"(,"b.c":)" + b_entry + "}"),
            std::string::npos)
      << peers.body;
}

// "reference" and "unpushed" are optional, and refused as "lines" is when they are not what
// they should be; "unpushed" is read, capped and cut by the rules of "files", on its own.
TEST(InputRules, ReferenceAndUnpushedAreCheckedAndUnpushedIsCappedAsFilesAre) {
  Options options = TestBoard::test_options();
  // Both caps are set low so that one may bite without the other: three paths by count, ten bytes
  // by size.
  options.policy.max_files = 3;
  options.policy.max_report_bytes = 10;
  TestBoard board(options);
  const std::string token = board.share()["token"];
  const std::string mate =
      board.join(board.post("/invites", json::object(), token).json["code"], "mate")["token"];
  // The value goes in as raw text after its key. That allows values of any wrong type, and even a
  // value that closes itself and adds a second key, as the repeated "unpushed" below does.
  const auto with = [](const std::string& key, const std::string& value) {
    return R"({"branch":"m","files":["a.c"],")" + key + R"(":)" + value +
           R"(,"repo":"github.com/q/r","user":"u"})";
  };
  const std::string kReference = "reference must be a commit id (40 or 64 hex digits)";
  const std::string kUnpushed = "unpushed must be an array of strings";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"reference", "7", kReference},
      {"reference", "null", kReference},
      {"reference", "[]", kReference},
      {"reference", R"({"id":"x"})", kReference},
      {"reference", R"("")", kReference},
      {"reference", '"' + std::string(39, 'a') + '"', kReference},
      {"reference", '"' + std::string(41, 'a') + '"', kReference},
      {"reference", '"' + std::string(40, 'A') + '"', kReference},
      {"reference", '"' + std::string(64, 'g') + '"', kReference},
      {"reference", R"("aaaa\u0000")", "reference must not hold a NUL character (U+0000)"},
      {"unpushed", R"("a.c")", kUnpushed},
      {"unpushed", "null", kUnpushed},
      {"unpushed", R"({"a.c":1})", kUnpushed},
      {"unpushed", R"(["a.c",1])", kUnpushed},
      {"unpushed", R"([["a.c"]])", kUnpushed},
      {"unpushed", R"([{"a":"b"}])", kUnpushed},
      {"unpushed", R"([")" + std::string(4097, 'p') + R"("])",
       "each path in unpushed must be at most 4096 bytes"},
      {"unpushed", R"(["a\u0000b"])",
       "each path in unpushed must not hold a NUL character (U+0000)"},
  };
  for (const auto& [key, value, message] : cases) {
    Answer answer = board.post_raw("/report", with(key, value), token);
    EXPECT_EQ(answer.status, 400u) << key << " " << value;
    EXPECT_EQ(answer.error(), message) << key << " " << value;
  }
  EXPECT_EQ(board.post_raw("/report", with("unpushed", R"(["a"],"unpushed":["b"])"), token).error(),
            "The request body repeats a key");
  EXPECT_EQ(board.get("/board", token).json["members"][0]["seen"], nullptr);

  // Both object ids pass. Past the count and past the total size, unpushed keeps its first
  // paths as files does, each list held to the caps by itself; the lines of a path in unpushed
  // are kept while the path is.
  const std::string base(40, 'a');
  const std::string fp(16, 'f');
  const std::string hunk = R"({"base":")" + base + R"(","hunks":[[1,1,")" + fp + R"("]]})";
  // In files the count cuts: "j" would bring the size to exactly 10 bytes but is the fourth path.
  // In unpushed, 4 + 4 + 2 = 10 bytes fit and "k" is past both caps. Together the kept paths are
  // six and 19 bytes, which could not pass if the two lists shared one allowance.
  const std::string body =
      R"({"branch":"m","files":["abc","defg","hi","j"],"lines":{"ij":)" + hunk + R"(,"k":)" + hunk +
      R"(},"reference":")" + std::string(64, '0') +
      R"(","repo":"github.com/q/r","unpushed":["abcd","efgh","ij","k"],"user":"u"})";
  ASSERT_EQ(board.post_raw("/report", body, token).status, 200u);
  const json ana = board.get("/tarnwick?user=mate&repo=github.com%2Fq%2Fr", mate).json["peers"][0];
  EXPECT_EQ(ana["files"], json({"abc", "defg", "hi"}));
  EXPECT_EQ(ana["unpushed"], json({"abcd", "efgh", "ij"}));
  EXPECT_EQ(ana["reference"], std::string(64, '0'));
  // Neither path with lines is in files, so being in unpushed is enough to carry them. The lines
  // of "k" were sent too and went when "k" was cut.
  EXPECT_EQ(ana["lines"], json::parse(R"({"ij":)" + hunk + "}"));
  // This time size alone cuts unpushed: three paths are within the count, but 6 + 4 = 10 bytes
  // leave no room for "k". The reference has the shorter valid length, 40 digits.
  ASSERT_EQ(board
                .post("/report",
                      {{"branch", "m"},
                       {"files", json::array()},
                       {"reference", base},
                       {"repo", "github.com/q/r"},
                       {"unpushed", {"abcdef", "ghij", "k"}},
                       {"user", "u"}},
                      token)
                .status,
            200u);
  const json cut = board.get("/board", token).json["members"][0];
  EXPECT_EQ(cut["unpushed"], json({"abcdef", "ghij"}));
  EXPECT_EQ(cut["reference"], base);
}

TEST(InputRules, NamesAreNormalisedAndInvisibleOrMixedScriptCharactersRefused) {
  TestBoard board;
  json owner = board.share("Zo\xc3\xab");  // precomposed
  auto invite = [&] {
    return board.post("/invites", json::object(), owner["token"]).json["code"].get<std::string>();
  };
  // Decomposed, it is the same name: the board hands out the next free one.
  EXPECT_EQ(board.join(invite(), "Zoe\xcc\x88")["user"], "Zo\xc3\xab (2)");

  // Some literals are split because a hex escape in C++ takes in every hex digit after it: "\x01b"
  // would be the single character 0x1B, and the "a" of "ana" would join the escape before it.
  const char* refused[] = {
      "Zo\xe2\x80\x8b\xc3\xab",  // zero-width space
      "\xe2\x80\xae"
      "ana",  // right-to-left override
      "a\x01"
      "b",                  // control
      "a\nb",               // line break
      "Z\xd0\xbe\xc3\xab",  // Cyrillic o between Latin letters
  };
  // One code serves all the refused names and then the join after the loop, which succeeds: a
  // refusal over the name must not use up the invite.
  const std::string code = invite();
  for (const char* name : refused) {
    Answer answer = board.post("/join", {{"code", code}, {"user", name}});
    EXPECT_EQ(answer.status, 400u) << name;
    EXPECT_NE(answer.error().find("user"), std::string::npos) << name;
  }
  // Other scripts on their own, and marks and digits, are names like any other.
  EXPECT_EQ(board.join(code, "\xd0\x97\xd0\xbe\xd1\x8f 2")["user"], "\xd0\x97\xd0\xbe\xd1\x8f 2");
  EXPECT_EQ(board.join(invite(), "\xe7\x8e\x8b\xe8\x8a\xb3")["user"], "\xe7\x8e\x8b\xe8\x8a\xb3");
  // Paths stay as git wrote them, decomposed or not.
  board.report(owner["token"], {"Zoe\xcc\x88.txt"});
  // The decomposed spelling that was folded in a member's name comes back byte for byte here,
  // since a changed path would no longer match the file on disk.
  EXPECT_EQ(board.get("/board", owner["token"]).json["members"][0]["files"][0], "Zoe\xcc\x88.txt");
}

TEST(InputRules, OptionAndDatabaseMessagesSayWhatIsExpected) {
  // The first element of each list stands for the program name. 9223372036854775 seconds would
  // still fit in 64 bits as milliseconds, so the limit has to be checked for itself and not only
  // through overflow. 18446744073709551616 is two to the 64th, too large for any 64-bit integer,
  // and must still get the message about the limit.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"b", "--listen", "127.0.0.1"}, "expected HOST:PORT with a port from 0 to 65535"},
      {{"b", "--listen", "127.0.0.1:99999"}, "expected HOST:PORT with a port from 0 to 65535"},
      {{"b", "--threads", "many"}, "expected a whole number"},
      // Times past ten years used to wrap round: the largest --idle-timeout closed at once.
      {{"b", "--idle-timeout", "9223372036854775807"}, "at most 315360000 (ten years)"},
      {{"b", "--invite-ttl", "9223372036854775"}, "at most 315360000"},
      {{"b", "--shutdown-grace=315360001"}, "at most 315360000"},
      {{"b", "--event-heartbeat", "18446744073709551616"}, "at most 315360000"},
      {{"b", "--threads", "4294967295"}, "expected a whole number from 0 to 1024"},
      {{"b", "--history-days", "36501"}, "from 0 to 36500"},
  };
  for (const auto& [argv, hint] : cases) {
    auto parsed = parse_options(static_cast<int>(argv.size()), argv.data());
    ASSERT_FALSE(parsed) << argv[1];
    EXPECT_NE(parsed.failure().message.find(hint), std::string::npos) << parsed.failure().message;
  }
  // Ten years here are 10 x 365 x 86400 = 315360000 seconds, and that value itself is allowed.
  const std::vector<const char*> longest = {"b", "--idle-timeout", "315360000", "--invite-ttl",
                                            "315360000"};
  auto parsed = parse_options(static_cast<int>(longest.size()), longest.data());
  ASSERT_TRUE(parsed) << parsed.failure().message;
  EXPECT_EQ(parsed.value().options.limits.idle_timeout, std::chrono::seconds(315360000));
  // The option is given in seconds and kept in milliseconds. The product is far beyond 32 bits,
  // hence the LL on the first factor.
  EXPECT_EQ(parsed.value().options.policy.invite_ttl_ms, 315360000LL * 1000);

  // The process id keeps test runs that share a temporary folder out of each other's way.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarnwick-db-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "locked");
  chmod((dir / "locked").c_str(), 0500);
  // Every path is explained from this same vague failure, so whatever differs between the messages
  // must come from looking at the path itself.
  const Failure sqlite{Fault::internal, "cannot open: unable to open database file", 0};
  const std::vector<std::pair<std::filesystem::path, std::string>> paths = {
      {dir / "missing" / "board.db", "does not exist; create it first"},
      {dir, "it is a folder"},
      {dir / "locked" / "board.db", geteuid() == 0 ? "" : "is not writable"},
  };
  for (const auto& [path, says] : paths) {
    if (says.empty()) continue;  // root writes anywhere
    const std::string message = explain_db_failure(path.string(), sqlite).message;
    EXPECT_NE(message.find(says), std::string::npos) << message;
  }
  // Deleting what is in a folder needs its write bit, so the bit is restored before the clean-up.
  chmod((dir / "locked").c_str(), 0700);
  std::filesystem::remove_all(dir);
}

// No store can keep U+0000 in a text: PostgreSQL refused a whole batch of reports for one
// branch "x\u0000y" while SQLite stored it. Every store now gets the same 400 at the door.
TEST(InputRules, TextsHoldingNulAreRefusedNamingTheField) {
  TestBoard board;
  const std::string token = board.share()["token"];
  // The explicit length matters: built from the literal alone, the string would end at the NUL and
  // be just "x", and every case below would be a valid text.
  const std::string nul("x\0y", 3);
  const json report = {{"branch", "m"}, {"files", {"a"}}, {"repo", "r"}, {"user", "u"}};
  auto with = [&](const std::string& key, const json& value) {
    json body = report;
    body[key] = value;
    return body;
  };
  // The answer names the outermost member, so a NUL deep inside "extra" is reported as "extra", a
  // member the board does not otherwise require. When the NUL is in a top-level key, the key is
  // not repeated in the message.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"/report", with("branch", nul), "branch must not hold a NUL character (U+0000)"},
      {"/report", with("repo", nul), "repo must not hold a NUL character (U+0000)"},
      {"/report", with("user", nul), "user must not hold a NUL character (U+0000)"},
      {"/report", with("files", {"a", nul}),
       "each path in files must not hold a NUL character (U+0000)"},
      {"/report", with("extra", {{"deep", {nul}}}), "extra must not hold a NUL character (U+0000)"},
      {"/report", with(nul, 1), "A key of the request body must not hold a NUL character (U+0000)"},
      {"/projects", {{"repo", nul}, {"user", "u"}}, "repo must not hold a NUL character (U+0000)"},
      {"/projects",
       {{"repo", "r"}, {"user", "u"}, {nul, "v"}},
       "A key of the request body must not hold a NUL character (U+0000)"},
      {"/join", {{"code", nul}, {"user", "u"}}, "code must not hold a NUL character (U+0000)"},
  };
  for (const auto& [route, body, message] : cases) {
    Answer answer = board.post(route, body, route == "/report" ? token : "");
    EXPECT_EQ(answer.status, 400u) << route << " " << message;
    EXPECT_EQ(answer.error(), message);
  }
  // The "lines" member's paths too.
  json lines = report;
  // The NUL is in a key here, but one inside lines, so the message names the member lines and not
  // a key of the request body.
  lines["lines"] = {{nul, {{"base", std::string(40, 'a')}, {"hunks", json::array()}}}};
  EXPECT_EQ(board.post("/report", lines, token).error(),
            "lines must not hold a NUL character (U+0000)");
}

// A password in --db never reaches an error line; libpq's key=value strings mean PostgreSQL.
TEST(InputRules, DatabaseStringsAreToldApartAndTheirPasswordsNeverShown) {
  struct Case {
    std::string db;
    bool postgres;
    std::string shown;
  };
  // An equals sign alone does not make a PostgreSQL string: odd=name.db is a file. The first URL
  // lacks its closing bracket and must be masked all the same, because a string that cannot be
  // parsed is just the kind that ends up in an error line. A URL may hold a password both before
  // the @ and as a parameter, and a quoted value may contain spaces and escaped quotes; the mask
  // has to cover all of it.
  const Case cases[] = {
      {"/var/lib/tarnwick-board/board.db", false, "/var/lib/tarnwick-board/board.db"},
      {"odd=name.db", false, "odd=name.db"},
      {"postgresql://tarnwick:SECRET@[::1", true, "postgresql://tarnwick:****@[::1"},
      {"postgres://u:p%40ss@db/x?sslmode=require&password=TWO", true,
       "postgres://u:****@db/x?sslmode=require&password=****"},
      {"postgresql://tarnwick@db.example.org/tarnwick", true,
       "postgresql://tarnwick@db.example.org/tarnwick"},
      {"host=db.example dbname=tarnwick password=SECRET", true,
       "host=db.example dbname=tarnwick password=****"},
      {"  password = 'it\\'s s3cret' host=x", true, "  password = **** host=x"},
      {"service=tarnwick", true, "service=tarnwick"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pg::is_postgres(c.db), c.postgres) << c.db;
    EXPECT_EQ(pg::redacted(c.db), c.shown) << c.db;
    const std::string message = pg::without_password("invalid: \"" + c.db + "\"", c.db);
    EXPECT_EQ(message, "invalid: \"" + c.shown + "\"");
  }
  // The message quotes only the password and not the whole connection string, so the bare value
  // has to be found and masked as well.
  EXPECT_EQ(pg::without_password("password authentication failed, SECRET", "password=SECRET"),
            "password authentication failed, ****");
}

// A board-wide bound on failed joins must not lock out someone with a valid code.
TEST(InputRules, FailedJoinsElsewhereDoNotLockOutAValidCode) {
  Options options = TestBoard::test_options();
  // With 0 the limit per address is off, not at none allowed: the first wrong guesses below still
  // get 404. That leaves the total as the only bound under test.
  options.policy.join_failures_per_address = 0;
  options.policy.join_failures_total = 4;
  // All requests come from the same machine, so the test needs the board to take the client's
  // address from the X-Forwarded-For header.
  options.trust_forwarded_for = true;
  TestBoard board(options);
  json owner = board.share();
  auto from = [](const std::string& address) { return Headers{{"X-Forwarded-For", address}}; };
  const json wrong = {{"code", "ZZZZZZZZ"}, {"user", "x"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(board.post("/join", wrong, "", from("10.0.0." + std::to_string(i))).status, 404u);
  }
  const std::string code = owner["code"];
  // This address has already failed once, so while the bound holds it is turned away even with a
  // valid code. The next request sends the same code from an address without failures and gets in.
  EXPECT_EQ(board.post("/join", {{"code", code}, {"user", "a"}}, "", from("10.0.0.1")).status,
            429u);
  EXPECT_EQ(board.post("/join", {{"code", code}, {"user", "b"}}, "", from("10.0.9.9")).status,
            200u);
  // A fresh address gets one guess while the bound holds, no more.
  EXPECT_EQ(board.post("/join", wrong, "", from("10.0.1.1")).status, 404u);
  EXPECT_EQ(board.post("/join", wrong, "", from("10.0.1.1")).status, 429u);
  board.clock().advance(seconds(3600));
  // After an hour on the test clock the failures no longer count, and 404 instead of 429 shows
  // that the code is being looked up again.
  EXPECT_EQ(board.post("/join", wrong, "", from("10.0.0.1")).status, 404u);
}

// Slow readers of a large board cannot grow the server without bound: while one large answer
// is still being written, another one past the budget gets 503, and small answers still go.
TEST(AnswerBudget, LargeAnswersPastTheBudgetWaitForTheirTurn) {
  Options options = TestBoard::test_options();
  // The whole board answer is some 12 MB, more than this budget by itself. It must still be sent
  // when no other is under way, as the last loop checks; otherwise a large team could not read its
  // board at all.
  options.limits.max_answer_bytes = 1024 * 1024;
  TestBoard board(options);
  json owner = board.share();
  const std::string token = owner["token"];
  // Twelve members with about 1 MB of paths each: a board answer larger than the socket
  // buffers of a reader that does not read.
  std::vector<std::string> files;
  // Each path stays under the 4096 bytes allowed for one, and 250 of them make about 1 MB.
  for (int i = 0; i < 250; ++i) files.push_back(std::to_string(i) + std::string(3990, 'p'));
  board.report(token, files);
  for (int i = 0; i < 11; ++i) {
    json invite = board.post("/invites", json::object(), token).json;
    json mate = board.join(invite["code"], "mate" + std::to_string(i));
    board.report(mate["token"], files);
  }

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket slow(io);
  // The socket is opened by hand so that the small receive buffer is set before connecting. With a
  // large one, the system could take in much more of the answer although nobody reads it, and the
  // board might finish writing.
  slow.open(boost::asio::ip::tcp::v4());
  slow.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  slow.connect({boost::asio::ip::make_address("127.0.0.1"), board.port()});
  const std::string request =
      "GET /board HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  boost::asio::write(slow, boost::asio::buffer(request));
  // Nothing is read from the slow socket. The pause only gives the board time to start its answer
  // and get stuck on it before the second request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Answer busy = board.get("/board", token);
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(busy.error(), "Server busy, try again");
  EXPECT_EQ(board.get("/members", token).status, 200u);

  slow.close();
  unsigned status = 0;
  // The board notices the closed connection in its own time, so the test asks again for up to 50 x
  // 100 ms, about five seconds, until the budget is free.
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = board.get("/board", token).status;
  }
  EXPECT_EQ(status, 200u);
}

// A large report (read, checked and compared with the whole team's lists) is handled off the
// I/O thread: with a single one, a small request sent after it is answered before it.
TEST(LargeBodies, ALargeReportDoesNotHoldUpASmallRequest) {
  Options options = TestBoard::test_options();
  options.threads = 1;
  TestBoard board(options);
  json owner = board.share();
  const std::string token = owner["token"];
  std::vector<std::string> files;
  for (int i = 0; i < 8000; ++i) files.push_back(std::to_string(i) + std::string(90, 'p'));
  // Two members with the same 8000 paths give the timed report long lists to be compared with,
  // which makes it slow enough to measure against.
  for (int i = 0; i < 2; ++i) {
    json mate = board.join(board.post("/invites", json::object(), token).json["code"],
                           "mate" + std::to_string(i));
    board.report(mate["token"], files);
  }

  using Clock = std::chrono::steady_clock;
  const std::string body = json{
      {"branch", "main"},
      {"files", files},
      {"repo", "github.com/q/r"},
      {"user", "ana"}}.dump();
  std::promise<void> sent;
  // The reporter thread writes these two plain variables and the test reads them only after join,
  // so they need no lock. Reading them earlier would be a data race.
  Clock::time_point report_answered;
  unsigned report_status = 0;
  std::thread reporter([&] {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(seconds(120));
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), board.port()});
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::verb::post, "/report", 11};
    request.set(http::field::host, "x");
    request.set(http::field::authorization, "Bearer " + token);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    // Signalled once the whole request is written and before waiting for the answer, so that the
    // small request is certain to be sent after the large one.
    sent.set_value();
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    report_answered = Clock::now();
    report_status = response.result_int();
  });
  // By then the board has read the report and works on it for a good while longer.
  sent.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This has to stay an EXPECT: an ASSERT would return while the reporter is still joinable, and
  // destroying such a thread ends the whole program.
  EXPECT_EQ(board.get("/members", token).status, 200u);
  const Clock::time_point small_answered = Clock::now();
  reporter.join();
  EXPECT_EQ(report_status, 200u);
  EXPECT_LT(small_answered, report_answered)
      << "the small request was answered "
      << std::chrono::duration<double, std::milli>(small_answered - report_answered).count()
      << " ms after the report";
}

}  // namespace
}  // namespace tarnwick::board::testing
