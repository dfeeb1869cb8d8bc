// What a cycle learns from a peer answer, and the rule for which overlaps are news.
#include <gtest/gtest.h>

#include "cycle-status.h"

namespace tarnwick {
namespace {

using nlohmann::json;

TEST(CycleStatus, ReadsTeammatesAndOverlapsFromThePeerAnswer) {
  const json peers = json::parse(R"([
    {"user": "eve", "branch": "fix", "files": ["src/parser.c", 7, "b", "src/parser.c"]},
    {"user": "bob", "branch": "main", "files": ["src/parser.c", "a"]},
    {"user": "cy"},
    42
  ])");
  const CycleStatus status = read_status({"a", "src/parser.c", "z"}, peers);
  EXPECT_EQ(status.title, "\U0001F534 4");
  ASSERT_EQ(status.teammates.size(), 3u);
  EXPECT_EQ(status.teammates[0], (Teammate{"eve", "fix", {"src/parser.c", "b", "src/parser.c"}}));
  EXPECT_EQ(status.teammates[2], (Teammate{"cy", "", {}}));
  EXPECT_EQ(status.overlaps,
            (std::vector<Overlap>{{"a", {"bob"}}, {"src/parser.c", {"bob", "eve"}}}));

  for (const json& odd : {json(nullptr), json("peers"), json::object(), json::array()}) {
    const CycleStatus none = read_status({"a"}, odd);
    EXPECT_EQ(none.title, "\U0001F7E2") << odd;
    EXPECT_TRUE(none.teammates.empty() && none.overlaps.empty()) << odd;
  }
}

// Each step is one answered cycle: the teammates with their files; the user has a, b and c.
struct Step {
  const char* what;
  json peers;
  std::vector<Overlap> news;
};

TEST(CycleStatus, AnOverlapIsNewsOnceUntilItEndsAndReturns) {
  const std::vector<std::string> mine = {"a", "b", "c"};
  auto peer = [](const char* name, std::vector<std::string> files) {
    return json{{"user", name}, {"branch", "main"}, {"files", std::move(files)}};
  };
  const std::vector<Step> steps = {
      {"no overlap", json::array({peer("bob", {"x"})}), {}},
      {"appears", json::array({peer("bob", {"a", "x"})}), {{"a", {"bob"}}}},
      {"persists", json::array({peer("bob", {"x", "a"})}), {}},
      {"a new file joins", json::array({peer("bob", {"a", "b"})}), {{"b", {"bob"}}}},
      {"a new teammate joins",
       json::array({peer("bob", {"a", "b"}), peer("eve", {"a"})}),
       {{"a", {"eve"}}}},
      {"one pair ends", json::array({peer("bob", {"a", "b"})}), {}},
      {"it returns", json::array({peer("bob", {"a", "b"}), peer("eve", {"a"})}), {{"a", {"eve"}}}},
      {"all vanish", json::array(), {}},
      {"all return at once",
       json::array({peer("bob", {"a", "b", "c"}), peer("eve", {"c"})}),
       {{"a", {"bob"}}, {"b", {"bob"}}, {"c", {"bob", "eve"}}}},
  };
  OverlapTracker tracker;
  for (const Step& step : steps) {
    EXPECT_EQ(tracker.update(read_status(mine, step.peers).overlaps), step.news) << step.what;
  }
}

TEST(CycleStatus, MessageNamesWhoAndWhich) {
  const struct {
    std::vector<Overlap> overlaps;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{"src/parser.c", {"bob"}}}, "bob is also changing src/parser.c"},
      {{{"src/parser.c", {"bob", "eve"}}}, "bob and eve are also changing src/parser.c"},
      {{{"src/lexer.c", {"bob"}}, {"src/parser.c", {"bob"}}},
       "bob is also changing 2 of your files: src/lexer.c and src/parser.c"},
      {{{"src/parser.c", {"bob"}}, {"src/lexer.c", {"eve"}}, {"x", {"bob"}}},
       "bob and eve are also changing 3 of your files: src/parser.c, src/lexer.c and 1 more"},
      {{{"p", {"a", "b", "c", "d"}}}, "a, b and 2 others are also changing p"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlap_message(c.overlaps), c.text);
}

TEST(CycleStatus, MenuShowsFiveLinesThenACount) {
  std::vector<Overlap> overlaps;
  for (char c = 'a'; c <= 'g'; ++c) overlaps.push_back({std::string(1, c), {"bob", "eve"}});
  const auto lines = overlap_menu_lines(overlaps);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a \u2014 bob, eve");
  EXPECT_EQ(lines[5], "and 2 more files");
  overlaps.resize(6);
  EXPECT_EQ(overlap_menu_lines(overlaps).back(), "and 1 more file");
  overlaps.resize(5);
  EXPECT_EQ(overlap_menu_lines(overlaps).back(), "e \u2014 bob, eve");
}

}  // namespace
}  // namespace tarnwick
