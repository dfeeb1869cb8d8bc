/*
 * Tests the client side of a board's HTTP protocol, first the functions that build addresses,
 * queries and bodies or read answers, then the client that sends them. The client tests talk to a
 * local fake board, set its status, body or delay, and read back the requests it recorded. A theme
 * throughout is that bad input or a bad answer ends in an empty result or a failure text, not an
 * exception, and that a token goes out only where the address allows it.
 */
#include "board-client.h"

#include <gtest/gtest.h>

#include "fake-board.h"
#include "temp-dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(BaseAddress, RemovesEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(base_address("https://b.example//"), "https://b.example");
  EXPECT_EQ(base_address("https://b.example/api/"), "https://b.example/api");
  EXPECT_EQ(base_address(" https://b.example "), " https://b.example ");
  // An address of slashes alone shrinks to nothing, so the removal must stop at an empty string.
  EXPECT_EQ(base_address("///"), "");
  EXPECT_EQ(base_address(""), "");
}

TEST(EncodeQueryValue, KeepsOnlyUnreservedBytesAndUsesUpperCaseHex) {
  EXPECT_EQ(encode_query_value("ana bé&"), "ana%20b%C3%A9%26");
  EXPECT_EQ(encode_query_value("github.com/o/n"), "github.com%2Fo%2Fn");
  EXPECT_EQ(encode_query_value("a+b=c?d#e%f~g_h-i.j"), "a%2Bb%3Dc%3Fd%23e%25f~g_h-i.j");
  EXPECT_EQ(encode_query_value(""), "");
  // Every byte value, against the rule itself.
  for (int b = 0; b < 256; ++b) {
    // From 128 up, c is negative where char is signed and above 'z' where it is not, so it falls
    // outside the letter and digit ranges either way.
    const char c = static_cast<char>(b);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // Room for the percent sign, two digits and the closing NUL.
    char hex[4];
    // Prints b, not c: a negative char would be widened to an int with leading F digits and no
    // longer fit.
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    // The string is built with a length, so for b = 0 it holds one NUL byte, which must come out
    // as %00.
    EXPECT_EQ(encode_query_value(std::string(1, c)), unreserved ? std::string(1, c) : hex) << b;
  }
}

TEST(ReportProtocol, BodyAndQueryForAUserWithBlankAmpersandAndAccent) {
  // The whole body is compared as text, so the order of members by name and the raw, unescaped
  // UTF-8 are part of what is checked.
  EXPECT_EQ(report_body("ana bé&", "github.com/o/n", "main", {"src/a.cc", "docs/ü \"q\".md"}),
            R"({"branch":"main","files":["src/a.cc","docs/ü \"q\".md"],)"
            R"("repo":"github.com/o/n","user":"ana bé&"})");
  EXPECT_EQ(peer_query_url(base_address("https://b.example//"), "ana bé&", "github.com/o/n"),
            "https://b.example/tarnwick?user=ana%20b%C3%A9%26&repo=github.com%2Fo%2Fn");
}

TEST(ReportProtocol, CleanCopyAndUnknownRepositorySendEmptyMembers) {
  // Empty values are still sent as members, while lines, reference and unpushed are left out when
  // not passed.
  EXPECT_EQ(report_body("ana", "", "", {}), R"({"branch":"","files":[],"repo":"","user":"ana"})");
}

TEST(ReportProtocol, InvalidUtf8NeverThrows) {
  // By default nlohmann::json throws when it writes out invalid UTF-8. Here each bad byte, in the
  // user name or in a path, becomes U+FFFD and the report is still formed.
  EXPECT_EQ(report_body("a\xFF", "", "", {"\xC3"}),
            "{\"branch\":\"\",\"files\":[\"\uFFFD\"],\"repo\":\"\",\"user\":\"a\uFFFD\"}");
}

TEST(ReportProtocol, LinesGoBetweenFilesAndRepoWithPathsAscending) {
  // z.c is listed before a.c on purpose, to show that the output order does not follow the order
  // here. A hunk such as {3, 2, "0123456789abcdef"} is written as a three-part array without
  // names.
  const LineMap lines = {
      {"z.c", {std::string(40, 'b'), {{0, 0, "00000000000000ff"}}}},
      {"a.c", {std::string(40, 'a'), {{3, 2, "0123456789abcdef"}, {9, 0, "fedcba9876543210"}}}},
  };
  EXPECT_EQ(
      report_body("ana", "r", "main", {"a.c", "z.c"}, {&lines}),
      R"({"branch":"main","files":["a.c","z.c"],"lines":{"a.c":{"base":")" + std::string(40, 'a') +
          R"(","hunks":[[3,2,"0123456789abcdef"],[9,0,"fedcba9876543210"]]},"z.c":{"base":")" +
          std::string(40, 'b') +
          R"(","hunks":[[0,0,"00000000000000ff"]]}},"repo":"r","user":"ana"})");
  // An empty map is not the same as no map: passing its address gives "lines":{}, while passing no
  // pointer drops the member.
  const LineMap none;
  EXPECT_EQ(report_body("ana", "r", "main", {"n.c"}, {&none}),
            R"({"branch":"main","files":["n.c"],"lines":{},"repo":"r","user":"ana"})");
  // The reference and the unpushed files, each member in its place by name.
  const std::string reference(40, 'c');
  const std::vector<std::string> unpushed = {"u.c"};
  EXPECT_EQ(report_body("ana", "r", "main", {"n.c"}, {&none, &reference, &unpushed}),
            R"({"branch":"main","files":["n.c"],"lines":{},"reference":")" + reference +
                R"(","repo":"r","unpushed":["u.c"],"user":"ana"})");
}

TEST(ReadFeatures, ListsWhatABoardOffers) {
  using Features = std::vector<std::string>;
  // Entries that are not strings are skipped one by one, but a features member that is not a list,
  // or a body that is not JSON, gives an empty list.
  const std::pair<std::string, Features> cases[] = {
      {R"({"features":["lines","push"],"ok":true,"version":"0.1.0"})", {"lines", "push"}},
      {R"({"ok":true,"version":"0.1.0"})", {}},
      {R"({"ok":true,"features":["lines",7,null]})", {"lines"}},
      {R"({"ok":true,"features":"lines"})", {}},
      {"<html>a proxy's page</html>", {}},
      {"", {}},
  };
  for (const auto& [body, features] : cases) EXPECT_EQ(read_features(body), features) << body;
}

TEST(ReadPeers, TakesThePeersMemberOrNothing) {
  // The type of the member is not judged here: an object or a string comes back as it is, and
  // refusing those is left to the client's query. Anything after the closing brace, even behind a
  // NUL, makes the whole body unreadable and gives null.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"peers":[{"user":"b"}],"x":1})", R"([{"user":"b"}])"},
      {R"({"peers":{"a":1}})", R"({"a":1})"},
      {R"({"peers":"x"})", R"("x")"},
      {R"({"other":[]})", "null"},
      {R"([{"peers":[]}])", "null"},
      {"<html>Internal Server Error</html>", "null"},
      {"", "null"},
      {R"({"peers":[]} trailing)", "null"},
      {std::string(R"({"peers":[{}]})") + '\0' + "junk", "null"},
  };
  for (const auto& [body, peers] : cases)
    EXPECT_EQ(read_peers(body), nlohmann::json::parse(peers)) << body;
}

TEST(MayCarryToken, HttpsAnywherePlainHttpOnlyToLoopback) {
  // Each case holds a host and whether plain http to it may carry a token. The same host over
  // https must be allowed whatever that value says.
  const auto table = nlohmann::json::parse(test::read_file(TARNWICK_LOOPBACK_CASES));
  for (const auto& c : table["cases"]) {
    const std::string host = c[0];
    EXPECT_EQ(may_carry_token("http://" + host + ":8787/"), c[1].get<bool>()) << host;
    EXPECT_TRUE(may_carry_token("https://" + host + "/x")) << host;
  }
  const std::pair<const char*, bool> cases[] = {
      {"HTTPS://board.example:8443/x", true},
      {"http://localhost:1", true},
      {"board.example", false},
      {"127.0.0.1:8787", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      {"/relative", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(may_carry_token(url), allowed) << url;
}

TEST(BoardLink, ConfiguredUrlAsStoredElseTheHostedOrigin) {
  EXPECT_EQ(board_link("https://b.example/", "https://hosted.example"), "https://b.example/");
  EXPECT_EQ(board_link("", "https://hosted.example"), "https://hosted.example");
}

TEST(BoardClient, SendsTheExactRequestsAndReusesOneConnection) {
  test::FakeBoard board;
  board.answer_peers(200, R"({"peers":[{"user":"bo","files":["a"]}]})");
  BoardClient client;
  const std::string body = report_body("ana bé&", "github.com/o/n", "main", {"a"});
  // Two rounds of report and query give the four requests checked below, and the second round
  // shows whether the connection is kept.
  for (int i = 0; i < 2; ++i) {
    client.report(board.url(), "tok-123", body);
    const auto peers = client.query_peers(board.url(), "tok-123", "ana bé&", "github.com/o/n");
    ASSERT_TRUE(peers);
    EXPECT_EQ(*peers, nlohmann::json::parse(R"([{"user":"bo","files":["a"]}])"));
  }

  const auto requests = board.requests();
  // Must stop the test on a wrong count, as the loop below reads requests[i + 1].
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); i += 2) {
    const auto& report = requests[i];
    EXPECT_EQ(report.method, "POST");
    EXPECT_EQ(report.target, "/report");
    EXPECT_EQ(report.authorization, "Bearer tok-123");
    EXPECT_EQ(report.content_type, "application/json");
    EXPECT_FALSE(report.has_user_agent);
    EXPECT_EQ(report.body, body);

    const auto& query = requests[i + 1];
    EXPECT_EQ(query.method, "GET");
    EXPECT_EQ(query.target, "/tarnwick?user=ana%20b%C3%A9%26&repo=github.com%2Fo%2Fn");
    EXPECT_EQ(query.authorization, "Bearer tok-123");
    EXPECT_FALSE(query.has_content_type);
    EXPECT_FALSE(query.has_user_agent);
    EXPECT_EQ(query.body, "");
  }
  // The same remote port on all requests means they came over one TCP connection.
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
}

// Only a 200 with a peer list is an answer: an error page or a body without the list says
// nothing about the teammates.
TEST(BoardClient, OnlyA200WithAPeerListIsAnAnswer) {
  struct Case {
    int status;
    const char* body;
    const char* failure;  // "" for an answer
  };
  // The 403 and 503 rows carry a valid peer list, which must not count: the status is decisive
  // before the body is.
  const Case cases[] = {
      {200, R"({"peers":[]})", ""},
      {200, R"({"peers":[{"user":"bo"}],"more":1})", ""},
      {401, R"({"error":"unknown token"})", "401"},
      {403, R"({"peers":[]})", "403"},
      {500, "<h1>oops</h1>", "the board did not answer: HTTP 500"},
      {502, "<html>Bad Gateway</html>", "the board did not answer: HTTP 502"},
      {503, R"({"peers":[]})", "the board did not answer: HTTP 503"},
      {200, "<html>sign in</html>",
       "the board did not answer: its answer holds no list of teammates"},
      {200, R"({"peers":{}})", "the board did not answer: its answer holds no list of teammates"},
      {200, R"({"ok":true})", "the board did not answer: its answer holds no list of teammates"},
      {204, "", "the board did not answer: HTTP 204"},
  };
  test::FakeBoard board;
  BoardClient client;
  for (const Case& c : cases) {
    board.answer_peers(c.status, c.body);
    const PeerAnswer answer = client.query_peers(board.url(), "t", "u", "r");
    std::string failure = c.failure;
    // The bare code in the table stands for the longer text, so 403 becomes "the board refused
    // this computer's token (HTTP 403): join again".
    if (failure == "401" || failure == "403")
      failure = "the board refused this computer's token (HTTP " + failure + "): join again";
    EXPECT_EQ(answer.failure, failure) << c.status << " " << c.body;
    // Exactly one of the two is filled: a peer list, which may be empty, or a failure text.
    EXPECT_EQ(answer.peers.has_value(), failure.empty()) << c.status << " " << c.body;
    // Any HTTP answer counts as reached, even an error page; only the refused connection below
    // does not.
    EXPECT_TRUE(answer.reached);
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  const PeerAnswer none = client.query_peers(refused, "t", "u", "r");
  EXPECT_EQ(none.failure, kBoardUnreachable);
  EXPECT_FALSE(none.reached);
}

TEST(BoardClient, NoAnswerWhenRefusedUnusableOrTooSlow) {
  BoardClient client;
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_FALSE(client.query_peers(refused, "t", "u", "r"));
  EXPECT_FALSE(client.query_peers("", "t", "u", "r"));

  test::FakeBoard slow;
  slow.delay_answers(1s);
  // The connect limit of 10 s is far above the 1 s delay, so the request limit of 300 ms is the
  // one that has to end the wait.
  BoardClient impatient({.connect_timeout = 10s, .request_timeout = 300ms, .cancel = {}});
  // A report that times out gives the caller no result and must simply return.
  impatient.report(slow.url(), "t", "{}");
  EXPECT_FALSE(impatient.query_peers(slow.url(), "t", "u", "r"));
}

TEST(BoardClient, AnAnswerLongerThanItsCapIsNoAnswer) {
  // Well-formed answers, only too long: without the caps both would be read in full.
  test::FakeBoard board;
  std::string peers = R"({"peers":[)";
  while (peers.size() <= kMaxPeerAnswerBytes) peers += R"({"user":"bo","files":["a.c"]},)";
  // The empty object takes up the last comma, so the text stays valid JSON and its length is the
  // only reason to refuse it.
  peers += "{}]}";
  board.answer_peers(200, std::move(peers));
  // 64 names of 1024 bytes are 65536 bytes, before the quotes and commas.
  board.offer_features(std::vector<std::string>(64, std::string(1024, 'f')));
  BoardClient client;
  EXPECT_FALSE(client.query_peers(board.url(), "t", "u", "r"));
  EXPECT_FALSE(client.features(board.url()));

  // The same client reads the next answer of a usual size.
  board.answer_peers(200, R"({"peers":[{"user":"bo","files":["a.c"]}]})");
  board.offer_features(std::vector<std::string>{"lines"});
  // Breaking off a long answer must not spoil the client for the requests that follow.
  const auto read = client.query_peers(board.url(), "t", "u", "r");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
  EXPECT_EQ(client.features(board.url()), std::vector<std::string>{"lines"});
}

TEST(BoardClient, NeverSendsTheTokenInTheClear) {
  // The proxy sees every plain-http request curl makes, so a leak would be recorded there.
  test::FakeBoard proxy;
  // The name is in lower case because curl ignores HTTP_PROXY in capitals.
  test::ScopedEnv http_proxy("http_proxy", proxy.url());
  test::ScopedEnv no_proxy("no_proxy", "");
  BoardClient client;
  client.report("http://board.example", "secret", "{}");
  EXPECT_FALSE(client.query_peers("http://board.example", "secret", "u", "r"));
  client.report("board.example", "secret", "{}");
  EXPECT_FALSE(client.query_peers("board.example", "secret", "u", "r"));
  EXPECT_TRUE(proxy.requests().empty());

  // Control: a loopback address does go out, through the proxy.
  client.report("http://127.0.0.1:9", "secret", "{}");
  // Shows that the proxy does record what passes through it; without this the empty list above
  // would prove nothing.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(BoardClient, ATokenThatCannotFormAHeaderIsNotSent) {
  test::FakeBoard board;
  BoardClient client;
  // The line break would end the Authorization header and start a second one. The whole request is
  // dropped, not sent without its token.
  client.report(board.url(), "tok\r\nX-Injected: 1", "{}");
  EXPECT_FALSE(client.query_peers(board.url(), "tok\nX: 1", "u", "r"));
  EXPECT_TRUE(board.requests().empty());
}

TEST(BoardClient, AStopRequestAbortsTheRequestInFlight) {
  test::FakeBoard slow;
  slow.delay_answers(1500ms);
  std::stop_source stop;
  // Both limits lie far beyond the 1.5 s delay, so only the stop after 200 ms can end the request
  // before the board answers.
  BoardClient client({.connect_timeout = 10s, .request_timeout = 30s, .cancel = stop.get_token()});
  // Declared last, so it is joined first on leaving the test, while the stop source it refers to
  // still exists.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_FALSE(client.query_peers(slow.url(), "t", "u", "r"));
}

}  // namespace
}  // namespace tarnwick
