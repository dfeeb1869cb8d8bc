// Collision history: episodes recorded as reports arrive, who may read them, how long they stay.
#include <gtest/gtest.h>

#include "board-harness.h"
#include "crypto.h"
#include "service.h"
#include "store-open.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Team {
  json ana, bo, cy;
};

Team three_members(TestBoard& board) {
  Team team;
  team.ana = board.share("ana", "github.com/q/r");
  team.bo = board.join(team.ana["code"], "bo");
  team.cy =
      board.join(board.post("/invites", json::object(), team.ana["token"]).json["code"], "cy");
  return team;
}

json history(TestBoard& board, const std::string& token) {
  Answer answer = board.get("/history", token);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return answer.json;
}

TEST(History, EpisodesGrowWhileTheOverlapLastsAndStartAnewWhenItReturns) {
  TestBoard board;
  Team team = three_members(board);
  const std::int64_t start = board.clock().now_ms();

  board.report(team.ana["token"], {"src/a.c", "src/b.c"});
  board.report(team.bo["token"], {"src/a.c", "README"});  // overlap on src/a.c begins
  board.clock().advance(seconds(20));
  board.report(team.ana["token"], {"src/a.c", "src/b.c"});
  board.clock().advance(seconds(20));
  board.report(team.cy["token"], {"src/a.c", "src/b.c"});  // cy joins a.c; b.c begins

  json h = history(board, team.ana["token"]);
  EXPECT_EQ(h["days"], 7);
  ASSERT_EQ(h["episodes"].size(), 2u) << h.dump();
  const json& a = h["episodes"][0]["path"] == "src/a.c" ? h["episodes"][0] : h["episodes"][1];
  EXPECT_EQ(a["members"], json({"ana", "bo", "cy"}));
  EXPECT_EQ(a["first_seen"], start);
  EXPECT_EQ(a["last_seen"], start + 40'000);

  // The overlap ends (bo and cy clean up), then comes back much later: a second episode.
  board.report(team.bo["token"], {});
  board.report(team.cy["token"], {});
  board.clock().advance(hours(2));
  board.report(team.ana["token"], {"src/a.c"});
  board.report(team.bo["token"], {"src/a.c"});

  h = history(board, team.bo["token"]);
  ASSERT_EQ(h["episodes"].size(), 3u) << h.dump();
  EXPECT_EQ(h["episodes"][0]["path"], "src/a.c");
  EXPECT_EQ(h["episodes"][0]["members"], json({"ana", "bo"}));
  EXPECT_EQ(h["episodes"][0]["first_seen"], board.clock().now_ms());
  EXPECT_EQ(h["files"], json::parse(R"([{"path":"src/a.c","episodes":2},
                                        {"path":"src/b.c","episodes":1}])"));
}

// A member who repeats the same report many times a second adds one sighting a second; any
// change is recorded at once.
TEST(History, RepeatsWithinASecondAddNothingButChangesCountAtOnce) {
  TestBoard board;
  Team team = three_members(board);
  board.clock().advance(milliseconds(1000 - board.clock().now_ms() % 1000));
  const std::int64_t start = board.clock().now_ms();
  board.report(team.ana["token"], {"a.c", "b.c"});
  board.report(team.bo["token"], {"a.c"});
  board.clock().advance(milliseconds(200));
  board.report(team.bo["token"], {"a.c", "b.c"});  // a change: b.c's episode begins now
  board.clock().advance(milliseconds(200));
  board.report(team.bo["token"], {"a.c", "b.c"});  // the same, in the same second

  auto last_seen = [&](const std::string& path) {
    const json h = history(board, team.ana["token"]);
    for (const json& episode : h["episodes"]) {
      if (episode["path"] == path) return episode["last_seen"].get<std::int64_t>();
    }
    return std::int64_t{-1};
  };
  EXPECT_EQ(last_seen("a.c"), start + 200);
  EXPECT_EQ(last_seen("b.c"), start + 200);
  board.clock().advance(milliseconds(1000));
  // The same members, written less than ten seconds before: nothing new to write yet.
  board.report(team.bo["token"], {"a.c", "b.c"});
  EXPECT_EQ(last_seen("a.c"), start + 200);
  board.clock().advance(seconds(10));
  board.report(team.bo["token"], {"a.c", "b.c"});  // later on: the episodes go on
  EXPECT_EQ(last_seen("a.c"), start + 11400);
  EXPECT_EQ(last_seen("b.c"), start + 11400);
  // A member who joins an episode counts at once.
  board.report(team.cy["token"], {"a.c"});
  const json h = history(board, team.ana["token"]);
  for (const json& episode : h["episodes"]) {
    if (episode["path"] == "a.c") {
      EXPECT_EQ(episode["members"], json({"ana", "bo", "cy"}));
    }
  }
}

TEST(History, NoOverlapWithOtherRepositoriesOrSilentMembers) {
  TestBoard board;
  Team team = three_members(board);
  board.report(team.bo["token"], {"src/a.c"}, "github.com/elsewhere/z");
  board.report(team.cy["token"], {"src/a.c"});
  board.clock().advance(seconds(61));  // cy is no longer a peer
  board.report(team.ana["token"], {"src/a.c"});
  EXPECT_TRUE(history(board, team.ana["token"])["episodes"].empty());
}

TEST(History, OnlyTheProjectsOwnTokensReadIt) {
  TestBoard board;
  Team team = three_members(board);
  board.report(team.ana["token"], {"x"});
  board.report(team.bo["token"], {"x"});
  json stranger = board.share("eve", "github.com/other/p");
  board.report(stranger["token"], {"x"});

  const std::string view =
      board.post_raw("/viewtoken", std::nullopt, team.bo["token"]).json["token"];
  EXPECT_EQ(history(board, view)["episodes"].size(), 1u);
  EXPECT_EQ(board.get("/history?repo=github.com%2Fq%2Fr", view).status, 200u);

  EXPECT_EQ(board.get("/history?repo=github.com%2Fq%2Fr", stranger["token"]).status, 404u);
  EXPECT_TRUE(history(board, stranger["token"])["episodes"].empty());
  EXPECT_EQ(board.get("/history").status, 401u);
  EXPECT_EQ(board.get("/history", "not-a-token").status, 401u);

  // A revoked member's token stops reading it at once.
  const Answer members = board.get("/members", team.ana["token"]);
  std::string bo_hash;
  for (const json& m : members.json["members"])
    if (m["user"] == "bo") bo_hash = m["hash"];
  ASSERT_EQ(board.post("/revoke", {{"hash", bo_hash}}, team.ana["token"]).status, 200u);
  EXPECT_EQ(board.get("/history", team.bo["token"]).status, 401u);
}

TEST(History, KeptForTheConfiguredDaysAcrossRestarts) {
  TestBoard board;
  Team team = three_members(board);
  board.report(team.ana["token"], {"x"});
  board.report(team.bo["token"], {"x"});
  board.restart();
  EXPECT_EQ(history(board, team.ana["token"])["episodes"].size(), 1u);

  board.clock().advance(hours(24 * 7 + 1));
  board.restart();  // stopping writes out and prunes
  EXPECT_TRUE(history(board, team.ana["token"])["episodes"].empty());
}

TEST(History, ZeroDaysStoresNone) {
  Options options = TestBoard::test_options();
  options.policy.history_ms = 0;
  TestBoard board(options);
  Team team = three_members(board);
  board.report(team.ana["token"], {"x"});
  board.report(team.bo["token"], {"x"});
  json h = history(board, team.ana["token"]);
  EXPECT_EQ(h["days"], 0);
  EXPECT_TRUE(h["episodes"].empty());
}

// The history of all projects together stays within --history-total: one address could fill
// project after project.
TEST(History, TheWholeBoardKeepsItsMostRecentlySeenEpisodesWithinItsBound) {
  Options options = TestBoard::test_options();
  options.policy.history_total = 3;
  TestBoard board(options);
  json ana = board.share("ana", "github.com/q/r");
  json bo = board.join(ana["code"], "bo");
  board.report(ana["token"], {"x", "y"});
  board.report(bo["token"], {"x", "y"});
  board.clock().advance(seconds(5));
  json cy = board.share("cy", "github.com/q/s");
  json dee = board.join(cy["code"], "dee");
  board.report(cy["token"], {"p", "q"});
  board.report(dee["token"], {"p", "q"});
  ASSERT_TRUE(board.app().service().flush().ok());
  EXPECT_EQ(history(board, ana["token"])["episodes"].size(), 1u);
  EXPECT_EQ(history(board, cy["token"])["episodes"].size(), 2u);
}

// A report sharing thousands of paths adds a bounded number of episodes: the first by path.
TEST(History, OneReportRecordsAThousandSharedPathsAtMost) {
  TestBoard board;
  json ana = board.share("ana", "github.com/q/r");
  json bo = board.join(ana["code"], "bo");
  std::vector<std::string> files;
  for (int i = 0; i < 1500; ++i) files.push_back("src/" + std::to_string(10000 + i) + ".c");
  board.report(ana["token"], files);
  board.report(bo["token"], files);
  board.stop();  // writes the history out

  auto store = open_store(board.db());
  ASSERT_TRUE(store.ok()) << store.failure().message;
  const std::string project =
      store.value()->find_token(sha256(ana["token"].get<std::string>())).value().member.project_id;
  auto episodes = store.value()->collisions(project, 0, 5000);
  ASSERT_TRUE(episodes.ok());
  ASSERT_EQ(episodes.value().size(), kHistoryPathsPerReport);
  for (const CollisionEpisode& episode : episodes.value()) {
    EXPECT_LT(episode.path, "src/" + std::to_string(10000 + kHistoryPathsPerReport) + ".c");
  }
}

}  // namespace
}  // namespace tarnwick::board::testing
