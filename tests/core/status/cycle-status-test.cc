// What a cycle learns from a peer answer: teammates, overlaps and their grades, the title; and
// the rule for which overlaps are news.
#include "cycle-status.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

#include "grades.h"
#include "overlap-news.h"
#include "status-text.h"

namespace tarnwick {
namespace {

using nlohmann::json;

const std::string kBase(40, '1');
using test::kOtherLines;
using test::kVersionsDiffer;
using test::lines_grade;
const FileGrade kWhole = test::kWholeFile;

json peer(const char* name, std::vector<std::string> files, json lines = nullptr) {
  json p = {{"user", name}, {"branch", "main"}, {"files", std::move(files)}};
  if (!lines.is_null()) p["lines"] = std::move(lines);
  return p;
}

json entry(std::vector<std::array<int, 2>> hunks, const std::string& base = kBase) {
  json list = json::array();
  for (const auto& [start, count] : hunks) list.push_back({start, count, "ffffffffffffffff"});
  return {{"base", base}, {"hunks", std::move(list)}};
}

TEST(ReadStatus, ReadsTeammatesAndOverlapsFromThePeerAnswer) {
  const json peers = json::parse(R"([
    {"user": "eve", "branch": "fix", "files": ["src/parser.c", 7, "b", "src/parser.c"]},
    {"user": "bob", "branch": "main", "files": ["src/parser.c", "a"]},
    {"user": "cy"},
    42
  ])");
  const CycleStatus status = read_status({{"a", "src/parser.c", "z"}, {}}, peers);
  // Two of the user's files are shared, four times: eve lists src/parser.c twice, bob lists it
  // and a. The title counts collisions, the list files.
  EXPECT_EQ(status.title, "\U0001F534 4");
  EXPECT_EQ(status.collisions, 4u);
  ASSERT_EQ(status.teammates.size(), 3u);
  EXPECT_EQ(status.teammates[0], (Teammate{"eve", "fix", {"src/parser.c", "b", "src/parser.c"}}));
  EXPECT_EQ(status.teammates[2], (Teammate{"cy", "", {}}));
  EXPECT_EQ(status.overlaps,
            (std::vector<Overlap>{{"a", {"bob"}, {kWhole}},
                                  {"src/parser.c", {"bob", "eve"}, {kWhole, kWhole}}}));

  for (const json& odd : {json(nullptr), json("peers"), json::object(), json::array()}) {
    const CycleStatus none = read_status({{"a"}, {}}, odd);
    EXPECT_EQ(none.title, "\U0001F7E2") << odd;
    EXPECT_TRUE(none.teammates.empty() && none.overlaps.empty()) << odd;
  }
}

TEST(ReadStatus, GradesEachTeammateFromTheirLinesAndCountsAsTheSwitchSays) {
  const LocalChanges mine{{"meet.c", "apart.c", "new.c", "moved.c", "mine-only.c"},
                          {{"meet.c", {kBase, {{40, 13, "aaaaaaaaaaaaaaaa"}}}},
                           {"apart.c", {kBase, {{3, 1, "aaaaaaaaaaaaaaaa"}}}},
                           {"moved.c", {kBase, {{3, 1, "aaaaaaaaaaaaaaaa"}}}}}};
  const json peers =
      json::array({peer("bob", {"meet.c", "apart.c", "new.c", "moved.c"},
                        {{"meet.c", entry({{45, 2}})},
                         {"apart.c", entry({{9, 1}})},
                         {"moved.c", entry({{30, 1}}, std::string(40, '2'))},
                         {"new.c", "not an entry"}}),
                   // An app or board from before lines: every shared file counts as whole.
                   peer("eve", {"apart.c"})});
  const CycleStatus status = read_status(mine, peers);
  // Five collisions in four files: apart.c is shared with bob and with eve.
  EXPECT_EQ(status.title, "\U0001F534 5");
  const std::vector<Overlap> expected = {
      {"apart.c", {"bob", "eve"}, {kOtherLines, kWhole}},
      {"meet.c", {"bob"}, {lines_grade({{40, 52}})}},
      {"moved.c", {"bob"}, {kVersionsDiffer}},
      {"new.c", {"bob"}, {kWhole}},
  };
  EXPECT_EQ(status.overlaps, expected);
  EXPECT_EQ(
      overlap_menu_lines(status.overlaps),
      (std::vector<std::string>{"apart.c \u2014 bob (other lines), eve (same lines, whole file)",
                                "meet.c \u2014 bob (same lines 40\u201352)",
                                "moved.c \u2014 bob (on a commit you don't have)",
                                "new.c \u2014 bob (same lines, whole file)"}));

  EXPECT_TRUE(status.versions_missing);
  // Counting only same-line collisions: bob's apart.c is other lines and moved.c on a version
  // not here, eve's apart.c counts; without her, the title says how many teammates are active.
  EXPECT_EQ(read_status(mine, peers, {{}, true}).title, "\U0001F534 3");
  EXPECT_EQ(status.same_line_collisions, 3u);
  const json only_bob = json::array({peer("bob", {"apart.c"}, {{"apart.c", entry({{9, 1}})}})});
  EXPECT_EQ(read_status(mine, only_bob, {{}, true}).title, "\U0001F7E1 1");
  EXPECT_EQ(read_status(mine, only_bob, {{}, false}).title, "\U0001F534 1");
  // A reader that knows both versions puts the user's line 3 on bob's line 30 (27 lines more
  // on top of his version).
  const BaseMapper shift = [](const std::string&, const std::string&) {
    return std::optional<std::vector<BaseChange>>(std::vector<BaseChange>{BaseChange{0, 0, 1, 27}});
  };
  const CycleStatus mapped = read_status(mine, peers, {{shift, {}}, false});
  EXPECT_EQ(mapped.overlaps[2].grades, std::vector<FileGrade>{lines_grade({{3, 3}})});
  EXPECT_FALSE(mapped.versions_missing);
}

// Each step is one answered cycle: bob's changes to a.c, graded against the user's line 10.
struct Step {
  const char* what;
  json peers;
  std::vector<Overlap> news;
};

// At most one notification per file and teammate while they share it: told once its grade is
// worth telling (same lines; any grade with the same-file switch on), never again until the
// pair has gone away.
TEST(OverlapNews, EachPairIsToldOncePerEpisode) {
  const LocalChanges mine{{"a.c", "b.c"}, {{"a.c", {kBase, {{10, 1, "aaaaaaaaaaaaaaaa"}}}}}};
  const auto bob_at = [](int line) {
    return json::array({peer("bob", {"a.c"}, {{"a.c", entry({{line, 1}})}})});
  };
  const json bob_elsewhere =
      json::array({peer("bob", {"a.c"}, {{"a.c", entry({{30, 1}}, std::string(40, '2'))}})});
  const Overlap bob_meets{"a.c", {"bob"}, {lines_grade({{10, 11}})}};
  const Overlap bob_apart{"a.c", {"bob"}, {kOtherLines}};
  struct Episode {
    const char* what;
    json peers;
    std::vector<Overlap> news;            // switch off
    std::vector<Overlap> news_same_file;  // switch on
  };
  const std::vector<Episode> steps = {
      {"no overlap", json::array({peer("bob", {"x"})}), {}, {}},
      {"the file is shared", bob_at(30), {}, {bob_apart}},
      {"the lines meet", bob_at(11), {bob_meets}, {}},
      {"apart again", bob_at(30), {}, {}},
      {"they meet again, same episode", bob_at(11), {}, {}},
      {"eve joins on a whole file; b.c too",
       json::array(
           {peer("bob", {"a.c"}, {{"a.c", entry({{11, 1}})}}), peer("eve", {"a.c", "b.c"})}),
       {{"a.c", {"eve"}, {kWhole}}, {"b.c", {"eve"}, {kWhole}}},
       {{"a.c", {"eve"}, {kWhole}}, {"b.c", {"eve"}, {kWhole}}}},
      {"all vanish", json::array(), {}, {}},
      {"bob returns on a version not here",
       bob_elsewhere,
       {},
       {{"a.c", {"bob"}, {kVersionsDiffer}}}},
      {"and then meets", bob_at(11), {bob_meets}, {}},
  };
  OverlapTracker quiet, chatty;
  for (const Episode& step : steps) {
    const auto overlaps = read_status(mine, step.peers).overlaps;
    EXPECT_EQ(quiet.update(overlaps, false), step.news) << step.what;
    EXPECT_EQ(chatty.update(overlaps, true), step.news_same_file) << step.what;
  }
}

// A 2,054-character notification came from a long path: the body keeps its start and its end.
}  // namespace
}  // namespace tarnwick
