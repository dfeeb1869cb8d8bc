// A report that repeats the member's last one byte for byte is taken without being read again:
// the answers that follow must be the bytes a full reading gives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board-harness.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

const std::string kPeers = "/tarnwick?user=x&repo=github.com%2Fq%2Fr";

json report_of(const json& files, const std::string& branch = "main", const json& lines = nullptr) {
  json body = {{"branch", branch}, {"files", files}, {"repo", "github.com/q/r"}, {"user", "x"}};
  if (!lines.is_null()) body["lines"] = lines;
  return body;
}

json lines_of(const std::string& path, int start) {
  return {{path, {{"base", std::string(40, '1')}, {"hunks", {{start, 2, std::string(16, 'a')}}}}}};
}

struct Team {
  TestBoard board;
  std::string ana, bo, cy;
  std::string bo_hash;
  Team() {
    const json owner = board.share("ana");
    ana = owner["token"];
    bo = board.join(owner["code"], "bo")["token"];
    cy = board.join(board.post("/invites", json::object(), ana).json["code"], "cy")["token"];
    bo_hash = board.get("/members", ana).json["members"][1]["hash"];
  }
  const std::string& token(const std::string& who) const {
    return who == "bo" ? bo : who == "cy" ? cy : ana;
  }
};

struct Step {
  std::string who;
  json body;
  int wait_s = 20;  // before the step
};

// Each case ends with bo repeating his last report, byte for byte.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(SteadyState, ARepeatedReportLeavesTheAnswersAFullReadingGives) {
  const json x = {"src/a.c", "src/b.c"};
  const std::vector<Case> cases = {
      {"unchanged", {{"bo", report_of(x)}, {"bo", report_of(x)}, {"bo", report_of(x)}}},
      {"changed paths",
       {{"bo", report_of(x)}, {"bo", report_of({"src/c.c"})}, {"bo", report_of({"src/c.c"})}}},
      {"changed lines",
       {{"bo", report_of(x, "main", lines_of("src/a.c", 3))},
        {"bo", report_of(x, "main", lines_of("src/a.c", 9))},
        {"bo", report_of(x, "main", lines_of("src/a.c", 9))}}},
      {"branch switch",
       {{"bo", report_of(x)}, {"bo", report_of(x, "topic")}, {"bo", report_of(x, "topic")}}},
      {"a teammate's change in between",
       {{"bo", report_of(x)}, {"cy", report_of({"src/a.c"})}, {"bo", report_of(x)}}},
      {"back after a silence",
       {{"bo", report_of(x)}, {"bo", report_of(x), 61}, {"bo", report_of(x)}}},
      {"back to an earlier report",
       {{"bo", report_of(x)}, {"bo", report_of({"src/c.c"})}, {"bo", report_of(x)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    // ana's own report, so that collisions with her are recorded too.
    team.board.report(team.ana, {"src/a.c"});
    for (const Step& step : c.steps) {
      team.board.clock().advance(seconds(step.wait_s));
      const Answer sent = team.board.post_raw("/report", step.body.dump(), team.token(step.who));
      ASSERT_EQ(sent.status, 200u) << sent.body;
    }
    const std::string repeated = team.board.get(kPeers, team.ana).body;
    const std::string history = team.board.get("/history", team.ana).body;
    // The same report again at the same moment, spelt differently: read in full.
    const Step& last = c.steps.back();
    ASSERT_EQ(team.board.post_raw("/report", last.body.dump(2), team.token(last.who)).status, 200u);
    EXPECT_EQ(repeated, team.board.get(kPeers, team.ana).body);
    EXPECT_EQ(history, team.board.get("/history", team.ana).body);
    const json peers = json::parse(repeated)["peers"];
    ASSERT_FALSE(peers.empty());
    EXPECT_EQ(peers[0]["seen"], team.board.clock().now_ms()) << "the repeat moved the time";
  }
}

TEST(SteadyState, ARepeatAfterARevokeIsRefusedAndLeavesNoTrace) {
  Team team;
  const std::string body = report_of({"src/a.c"}).dump();
  ASSERT_EQ(team.board.post_raw("/report", body, team.bo).status, 200u);
  team.board.clock().advance(seconds(20));
  ASSERT_EQ(team.board.post_raw("/report", body, team.bo).status, 200u);
  ASSERT_EQ(team.board.post("/revoke", {{"hash", team.bo_hash}}, team.ana).status, 200u);
  EXPECT_EQ(team.board.post_raw("/report", body, team.bo).status, 401u);
  EXPECT_TRUE(team.board.get(kPeers, team.ana).json["peers"].empty());
}

// The time a repeat moves is written out like a report: a restart still finds the member
// active, at the repeat's time.
TEST(SteadyState, ARepeatsTimeIsWrittenOut) {
  Team team;
  const std::string body = report_of({"src/a.c"}).dump();
  ASSERT_EQ(team.board.post_raw("/report", body, team.bo).status, 200u);
  team.board.clock().advance(seconds(50));
  ASSERT_EQ(team.board.post_raw("/report", body, team.bo).status, 200u);
  const std::int64_t repeated_at = team.board.clock().now_ms();
  team.board.restart();
  team.board.clock().advance(seconds(30));  // past the first report's window, not the repeat's
  const json peers = team.board.get(kPeers, team.ana).json["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["seen"], repeated_at);
}

}  // namespace
}  // namespace tarnwick::board::testing
