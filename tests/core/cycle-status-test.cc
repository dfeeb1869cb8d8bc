// What a cycle learns from a peer answer, and the rule for which overlaps are news.
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "cycle-status.h"
#include "support.h"
#include "text.h"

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

// A 2,009-character path made a 2,014-character menu item.
TEST(CycleStatus, LongMenuLinesAreShortenedInTheMiddleKeepingTheFileName) {
  const std::string deep = "src/" + std::string(2000, 'd') + "/x.c";
  std::vector<std::string> many_names;
  for (int i = 0; i < 12; ++i) many_names.push_back("teammate" + std::to_string(i));
  const std::vector<Overlap> overlaps = {
      {deep, {"bob"}},
      {"lib/" + std::string(300, 'n') + ".tar.gz", {"bob"}},
      {"é/" + std::string(100, 'p') + "/ü.c", many_names},
  };
  const auto lines = overlap_menu_lines(overlaps);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "src/" + std::string(65, 'd') + "\u2026/x.c \u2014 bob");
  EXPECT_EQ(lines[1],
            "lib/" + std::string(33, 'n') + "\u2026" + std::string(29, 'n') + ".tar.gz \u2014 bob");
  EXPECT_TRUE(lines[2].starts_with("é/ppp")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("\u2026/ü.c \u2014 teammate0, teammate1, teammat\u2026"))
      << lines[2];
  for (const auto& line : lines) EXPECT_EQ(count_chars(line), kMenuLineChars) << line;

  CycleStatus failed = look_failed_status("the working copy /" + std::string(500, 'w') +
                                          " cannot be read: the folder is missing");
  const auto failure_lines = status_menu_lines(failed);
  ASSERT_EQ(failure_lines.size(), 1u);
  EXPECT_EQ(count_chars(failure_lines[0]), kMenuLineChars);
  EXPECT_TRUE(failure_lines[0].starts_with("The working copy /www")) << failure_lines[0];
}

// While the board cannot be reached or the look fails, the last known overlaps stay in the
// menu marked as such, never as if they were current.
TEST(CycleStatus, MenuMarksLastKnownOverlapsWithTheirTime) {
  std::optional<test::ScopedEnv> utc(std::in_place, "TZ", "UTC");
  tzset();
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20
  const std::int64_t minutes_ago = (1'700'000'000LL - 600) * 1000;
  const std::int64_t yesterday = (1'700'000'000LL - 86'400) * 1000;
  const std::vector<Overlap> overlaps = {{"a.c", {"bob"}}};

  CycleStatus current = read_status({"a.c"}, json::parse(R"([{"user":"bob","files":["a.c"]}])"));
  CycleStatus unreachable = unreachable_status();
  unreachable.overlaps = overlaps;
  unreachable.known_at_ms = minutes_ago;
  CycleStatus failed = look_failed_status("the working copy /w cannot be read: gone");
  failed.overlaps = overlaps;
  failed.known_at_ms = yesterday;
  CycleStatus nothing_known = unreachable_status();

  using Lines = std::vector<std::string>;
  EXPECT_EQ(status_menu_lines(current, now), Lines{"a.c \u2014 bob"});
  EXPECT_EQ(status_menu_lines(unreachable, now),
            (Lines{"The board cannot be reached", "Last known at 22:03:", "a.c \u2014 bob"}));
  EXPECT_EQ(status_menu_lines(failed, now),
            (Lines{"The working copy /w cannot be read: gone",
                   "Last known at 2023-11-13 22:13:", "a.c \u2014 bob"}));
  EXPECT_EQ(status_menu_lines(nothing_known, now), Lines{"The board cannot be reached"});

  EXPECT_EQ(status_to_json(unreachable)["known_at"], minutes_ago);
  EXPECT_FALSE(status_to_json(current).contains("known_at"));
  utc.reset();
  tzset();
}

}  // namespace
}  // namespace tarnwick
