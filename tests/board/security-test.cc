// Invites, rate limits, stored secrets and slow clients.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "board-harness.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The threads race for one single-use code. The losers must get the plain 404 of a used invite,
// and the member list must show the owner and one winner, so that no second member slips in behind
// a refused answer.
TEST(Security, OfFiftyParallelRedemptionsExactlyOneSucceeds) {
  Options options = TestBoard::test_options();
  // Zero turns this limit off; otherwise some losers would get 429 instead of 404.
  options.policy.join_failures_per_address = 0;  // all fifty come from one address
  TestBoard board(options);
  json owner = board.share();
  // Sized up front, so each thread writes only its own element and no lock is needed. The elements
  // are read after the joins.
  std::vector<unsigned> statuses(50);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] =
          board.post("/join", {{"code", owner["code"]}, {"user", "u" + std::to_string(i)}}).status;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404u), 49);
  EXPECT_EQ(board.get("/members", owner["token"]).json["members"].size(), 2u);
}

TEST(Security, InvitesExpireAfterSevenDays) {
  TestBoard board;
  json owner = board.share();
  const std::string second = board.post("/invites", json::object(), owner["token"]).json["code"];
  // Both invites are issued before the clock moves. At 604799 seconds the second still works; one
  // second later, at exactly 604800, the owner's code is dead. That code was not redeemed before,
  // so its 404 comes from age, although the message is the same as for a used one.
  board.clock().advance(seconds(7 * 24 * 3600 - 1));
  board.join(second, "bo");
  board.clock().advance(seconds(1));
  Answer late = board.post("/join", {{"code", owner["code"]}, {"user", "cy"}});
  EXPECT_EQ(late.status, 404u);
  EXPECT_EQ(late.error(), "Invite not found or already used");
}

TEST(Security, FailedJoinsAreLimitedPerAddress) {
  Options options = TestBoard::test_options();
  options.policy.join_failures_per_address = 3;
  options.trust_forwarded_for = true;
  TestBoard board(options);
  json owner = board.share();
  const Headers from_a = {{"X-Forwarded-For", "198.51.100.7, 203.0.113.1"}};
  const Headers from_b = {{"X-Forwarded-For", "203.0.113.2"}};
  const json wrong = {{"code", "ZZZZZZZZ"}, {"user", "x"}};
  // Three misses use up the allowance of 3, and each is still answered 404. The refusal starts
  // with the fourth attempt.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(board.post("/join", wrong, "", from_a).status, 404u);

  // Over the limit even the right code is refused, with a hint when to come back.
  Answer limited = board.post("/join", {{"code", owner["code"]}, {"user", "x"}}, "", from_a);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_FALSE(limited.error().empty());
  const int retry_after = std::stoi(limited.header("Retry-After"));
  EXPECT_GT(retry_after, 0);
  EXPECT_LE(retry_after, 60);

  // The last X-Forwarded-For entry is the client; the ones before it are the client's to forge.
  EXPECT_EQ(board.post("/join", wrong, "", {{"X-Forwarded-For", "1.2.3.4, 203.0.113.1"}}).status,
            429u);
  // Another address has its own count and still gets the ordinary 404.
  EXPECT_EQ(board.post("/join", wrong, "", from_b).status, 404u);

  // After 60 seconds the failures no longer count. The join then succeeds with the code refused
  // above, which shows that a 429 does not use up an invite.
  board.clock().advance(seconds(60));
  EXPECT_EQ(board.post("/join", {{"code", owner["code"]}, {"user", "x"}}, "", from_a).status, 200u);
}

// The header names a new address each time, but all requests come from one peer. With a limit of 2
// the third is refused, which would not happen if the header were believed.
TEST(Security, ForwardedForIsIgnoredUnlessTrusted) {
  Options options = TestBoard::test_options();
  options.policy.join_failures_per_address = 2;
  TestBoard board(options);
  const json wrong = {{"code", "ZZZZZZZZ"}, {"user", "x"}};
  EXPECT_EQ(board.post("/join", wrong, "", {{"X-Forwarded-For", "10.0.0.1"}}).status, 404u);
  EXPECT_EQ(board.post("/join", wrong, "", {{"X-Forwarded-For", "10.0.0.2"}}).status, 404u);
  EXPECT_EQ(board.post("/join", wrong, "", {{"X-Forwarded-For", "10.0.0.3"}}).status, 429u);
}

TEST(Security, FailedJoinsAreLimitedInTotal) {
  Options options = TestBoard::test_options();
  options.policy.join_failures_per_address = 0;
  options.policy.join_failures_total = 4;
  options.trust_forwarded_for = true;
  TestBoard board(options);
  const json wrong = {{"code", "ZZZZZZZZ"}, {"user", "x"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(
        board.post("/join", wrong, "", {{"X-Forwarded-For", "10.0.0." + std::to_string(i)}}).status,
        404u);
  }
  Answer limited = board.post("/join", wrong, "", {{"X-Forwarded-For", "10.0.0.1"}});
  EXPECT_EQ(limited.status, 429u);
  // A wait above 60 seconds tells this limit's hour apart from the per-address minute.
  EXPECT_GT(std::stoi(limited.header("Retry-After")), 60);
  board.clock().advance(seconds(3600));
  EXPECT_EQ(board.post("/join", wrong, "", {{"X-Forwarded-For", "10.0.0.1"}}).status, 404u);
}

// Successful creations count here, not failures: thirty pass within a minute and the thirty-first
// is refused until the clock has moved on by 60 seconds.
TEST(Security, ProjectCreationIsLimitedPerAddress) {
  TestBoard board;
  const json project = {{"repo", "r"}, {"user", "u"}};
  for (int i = 0; i < 30; ++i) ASSERT_EQ(board.post("/projects", project).status, 200u) << i;
  Answer limited = board.post("/projects", project);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_FALSE(limited.header("Retry-After").empty());
  board.clock().advance(seconds(60));
  EXPECT_EQ(board.post("/projects", project).status, 200u);
}

// A file that cannot be opened reads as an empty string, so a missing -wal or -shm adds nothing to
// the search.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Security, NoIssuedTokenOrCodeIsStored) {
  TestBoard board;
  json owner = board.share();
  json bo = board.join(owner["code"], "bo");
  // Includes secrets no longer valid, the redeemed code and bo's token from before the rotation,
  // since they must not be on disk either.
  std::vector<std::string> secrets = {owner["token"], owner["code"], bo["token"]};
  secrets.push_back(board.post_raw("/rotate", std::nullopt, bo["token"]).json["token"]);
  secrets.push_back(board.post_raw("/viewtoken", std::nullopt, owner["token"]).json["token"]);
  secrets.push_back(board.post("/invites", json::object(), owner["token"]).json["code"]);
  board.report(owner["token"], {"src/a.c"});
  // Reports are written behind the request, so the board stops before its files are read.
  board.stop();

  std::string stored;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    stored += read_all(board.db_path().string() + suffix);
  }
  ASSERT_NE(stored.find("src/a.c"), std::string::npos);  // the reading itself works
  for (const std::string& secret : secrets) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << "found " << secret;
  }
}

TEST(Security, TokensAndCodesHaveTheirShape) {
  TestBoard board;
  json owner = board.share();
  const std::string token = owner["token"];
  // At 6 bits a character, 256 bits need 42.67 characters, rounded up to 43.
  EXPECT_EQ(token.size(), 43u);  // 32 bytes, base64url without padding
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // A single code could miss a stray character by chance, so twenty are checked.
  for (int i = 0; i < 20; ++i) {
    const std::string code = board.post("/invites", json::object(), token).json["code"];
    EXPECT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  }
}

// Three clients stall at different stages: one sends nothing, one never ends its headers with a
// blank line, and one sends 4 of the 100 body bytes it promised. Each must be disconnected by its
// own timeout without a reply. These timeouts run in real time, so the test measures with the
// steady clock.
TEST(Security, SlowAndIdleClientsAreCutOffWithoutStallingOthers) {
  Options options = TestBoard::test_options();
  options.limits.idle_timeout = milliseconds(1500);
  options.limits.header_timeout = milliseconds(600);
  options.limits.body_timeout = milliseconds(600);
  TestBoard board(options);
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };

  std::string idle_reply;
  std::string header_reply;
  std::string body_reply;
  std::thread idle([&] { idle_reply = raw_exchange(board.port(), "", seconds(10)); });
  std::thread header([&] {
    header_reply = raw_exchange(board.port(), "GET /members HTTP/1.1\r\nHost: x\r\n", seconds(10));
  });
  std::thread body([&] {
    body_reply = raw_exchange(
        board.port(), "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"fi",
        seconds(10));
  });

  // Meanwhile everyone else is served.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(board.post("/projects", {{"repo", "r"}, {"user", "u"}}).status, 200u);
  header.join();
  body.join();
  // The header and body clients are due after about 600 ms. The wide bound leaves room for a slow
  // machine.
  EXPECT_LT(elapsed(), seconds(3));
  idle.join();
  // The idle client gets the longer 1500 ms. The lower bound sits a little below that for timer
  // slack, and shows that the shorter header timeout was not applied to it.
  EXPECT_GE(elapsed(), milliseconds(1400));
  EXPECT_LT(elapsed(), seconds(5));
  EXPECT_EQ(idle_reply, "");
  EXPECT_EQ(header_reply, "");
  EXPECT_EQ(body_reply, "");
}

// The peak resident size since the last reset; the reset needs Linux 4.0.
std::int64_t peak_kib(bool reset) {
  // Writing 5 resets the peak to the current resident size. The temporary stream closes at the end
  // of the statement, so the reset takes effect before the status is read.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; stoll then passes over the blanks and stops before
    // the unit.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// Bodies that cost a parser far more than their size as a tree are refused before one is built,
// on the calls that take no token.
TEST(Security, DeepOrHugeJsonIsRefusedBeforeATreeIsBuilt) {
  // The 64 bytes leave room for the key and brackets around the filler, keeping each body under 4
  // MiB.
  const std::size_t size = 4 * 1024 * 1024 - 64;
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"{\"code\":" + std::string(size / 2, '[') + std::string(size / 2, ']') + "}",
       "The request body nests deeper than 32 levels"},
      {"{\"code\":" +
           [&] {
             // These objects are left unclosed. The expected error is still the depth, so the
             // check must fire before the end of the input is reached.
             std::string nested;
             for (std::size_t i = 0; nested.size() < size; ++i) nested += "{\"a\":";
             return nested;
           }() +
           "1}",
       "The request body nests deeper than 32 levels"},
      {"{\"user\":[" +
           [&] {
             std::string many = "0";
             many.reserve(size);
             while (many.size() < size) many += ",0";
             return many;
           }() +
           "]}",
       "The request body holds more than 4096 values"},
      {"{\"code\":[[[[1]]]],\"user\":{\"a\":[1,2,{\"b\":null}]}}", "code must be a string"},
  };
  TestBoard board;
  for (const char* path : {"/join", "/projects"}) {
    for (const Case& c : cases) {
      // Resetting first makes this the current size, so the difference is what the request added
      // at its highest point.
      const std::int64_t before = peak_kib(true);
      Answer answer = board.post_raw(path, c.body);
      const std::int64_t grown = peak_kib(false) - before;
      EXPECT_EQ(answer.status, 400u) << path;
      // The last case is small enough to be parsed and fails on a field check instead. Its message
      // is specific to /join, so for /projects only the status is compared.
      if (std::string_view(path) == "/join" || !c.error.starts_with("code")) {
        EXPECT_EQ(answer.error(), c.error) << path;
      }
      // The body itself is held a few times over (socket buffer, request, test client).
      EXPECT_LT(grown, 10 * 4096) << path << " " << c.error;
    }
  }
}

TEST(Security, OversizedAndMalformedRequestsAreAnsweredAndClosed) {
  Options options = TestBoard::test_options();
  options.limits.max_body = 1024;
  TestBoard board(options);
  // No body follows the headers, so the 413 has to come from the declared length of 5000000 alone,
  // against a limit of 1024.
  std::string reply = raw_exchange(
      board.port(), "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n",
      seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  reply = raw_exchange(board.port(), "NOT HTTP AT ALL\r\n\r\n", seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  // The 20000-byte field is too large for the header limit, which is separate from the body limit
  // and answers 431.
  reply = raw_exchange(board.port(), "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
                       seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply;
}

}  // namespace
}  // namespace tarnwick::board::testing
