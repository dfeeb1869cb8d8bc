// GET /events: pushed notice of a changed peer answer, and the stream's ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board-harness.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kOpen = ": tarnwick events";
constexpr std::string_view kPeers = "event: peers\ndata: changed\n\n";

struct Team {
  explicit Team(TestBoard& board) {
    json owner = board.share("ana");
    ana = owner["token"];
    bo = board.join(owner["code"], "bo")["token"];
    cy = board.join(board.post("/invites", json::object(), ana).json["code"], "cy")["token"];
  }
  std::string ana, bo, cy;
};

TEST(Events, AChangedReportReachesTheOtherMembersStreamsOnly) {
  TestBoard board;
  Team team(board);
  EventStream bo(board.port(), team.bo);
  EventStream ana(board.port(), team.ana);
  ASSERT_TRUE(bo.wait_for(kOpen, 2s)) << bo.received();
  ASSERT_TRUE(ana.wait_for(kOpen, 2s));
  EXPECT_NE(bo.received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(bo.received().find("Transfer-Encoding: chunked"), std::string::npos);

  board.report(team.ana, {"src/a.cc"});
  EXPECT_TRUE(bo.wait_for(kPeers, 2s)) << bo.received();
  // The same report again changes nothing anyone sees; another file does.
  board.report(team.ana, {"src/a.cc"});
  EXPECT_FALSE(bo.wait_for(kPeers, 1500ms, 2));
  board.report(team.ana, {"src/a.cc", "src/b.cc"});
  EXPECT_TRUE(bo.wait_for(kPeers, 2s, 2));
  // Nobody is told of their own report.
  EXPECT_EQ(ana.count(kPeers), 0u);
}

TEST(Events, BurstsAreMergedToOneEventASecond) {
  TestBoard board;
  Team team(board);
  EventStream bo(board.port(), team.bo);
  ASSERT_TRUE(bo.wait_for(kOpen, 2s));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) board.report(team.ana, {"src/" + std::to_string(i)});
  ASSERT_TRUE(bo.wait_for(kPeers, 3s, 2));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The first goes at once, the rest wait for the second's end and go as one.
  EXPECT_FALSE(bo.wait_for(kPeers, 1500ms, 3));
  EXPECT_GE(elapsed, 900ms);
}

TEST(Events, RevokeAndRotationEndTheirStreamsAtOnce) {
  TestBoard board;
  Team team(board);
  EventStream bo(board.port(), team.bo);
  EventStream cy(board.port(), team.cy);
  ASSERT_TRUE(bo.wait_for(kOpen, 2s));
  ASSERT_TRUE(cy.wait_for(kOpen, 2s));

  const std::string bo_id = board.get("/members", team.ana).json["members"][1]["hash"];
  ASSERT_EQ(board.post("/revoke", {{"hash", bo_id}}, team.ana).status, 200u);
  EXPECT_TRUE(bo.closed_within(1s));
  // The others' answers lost bo's report.
  EXPECT_TRUE(cy.wait_for(kPeers, 2s));

  ASSERT_EQ(board.post("/rotate", json::object(), team.cy).status, 200u);
  EXPECT_TRUE(cy.closed_within(1s));
  EXPECT_EQ(board.app().hub().streams(), 0u);
}

TEST(Events, WhoMayOpenAStreamAndHowMany) {
  TestBoard board;
  Team team(board);
  EXPECT_EQ(board.get("/events").status, 401u);
  const std::string view = board.post("/viewtoken", json::object(), team.ana).json["token"];
  EXPECT_EQ(board.get("/events", view).status, 403u);
  EXPECT_EQ(board.post("/events", json::object(), team.ana).status, 405u);

  // A third stream of one member ends the oldest, which may be a dead one left by a reconnect.
  EventStream first(board.port(), team.bo);
  ASSERT_TRUE(first.wait_for(kOpen, 2s));
  EventStream second(board.port(), team.bo);
  ASSERT_TRUE(second.wait_for(kOpen, 2s));
  EventStream third(board.port(), team.bo);
  ASSERT_TRUE(third.wait_for(kOpen, 2s));
  EXPECT_TRUE(first.closed_within(1s));
  board.report(team.ana, {"x"});
  EXPECT_TRUE(second.wait_for(kPeers, 2s));
  EXPECT_TRUE(third.wait_for(kPeers, 2s));
  EXPECT_EQ(board.app().hub().streams(), 2u);
}

TEST(Events, ABoardWithoutPushSaysSoAndHasNoStreams) {
  Options options = TestBoard::test_options();
  options.push = false;
  TestBoard board(options);
  Team team(board);
  EXPECT_EQ(board.get("/healthz").json["features"], json({"lines"}));
  EXPECT_EQ(board.get("/events", team.bo).status, 404u);
}

// Heartbeats every few milliseconds: a client that reads keeps its stream; one that reads
// nothing fills its small buffers, its write times out and the board lets it go, instead of
// holding what it could not send.
TEST(Events, HeartbeatsFlowAndAClientThatNeverReadsIsDropped) {
  Options options = TestBoard::test_options();
  options.limits.heartbeat = 2ms;
  options.limits.body_timeout = 1s;
  TestBoard board(options);
  Team team(board);
  EventStream reader(board.port(), team.bo);
  EventStream sleeper(board.port(), team.cy, 2048);
  ASSERT_TRUE(reader.wait_for(":\n\n", 2s, 10));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (board.app().hub().streams() > 1 && std::chrono::steady_clock::now() < deadline) {
    board.report(team.ana, {"f" + std::to_string(reader.count(":\n\n"))});
    reader.wait_for("never", 100ms);
  }
  EXPECT_EQ(board.app().hub().streams(), 1u);
  EXPECT_FALSE(reader.closed_within(200ms));
}

}  // namespace
}  // namespace tarnwick::board::testing
