// What a cycle learns from a peer answer: teammates, overlaps and their grades, the title; and
// the rule for which overlaps are news.
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include <array>

#include "cycle-status.h"
#include "support.h"
#include "text.h"

namespace tarnwick {
namespace {

using nlohmann::json;

// The version that line numbers refer to on both sides, unless a test passes another one. Line
// numbers can be compared directly only when the bases are equal.
const std::string kBase(40, '1');
const FileGrade kWhole{};  // same lines, whole file

// Each span is the first and last line of a place where both sides meet, both ends included.
FileGrade lines_grade(std::vector<LineSpan> spans) {
  return {Grade::kSameLines, GradeBasis::kLines, std::move(spans), {}};
}
// Line data is known on both sides and nothing meets, so only the file is shared.
const FileGrade kOtherLines{Grade::kSameFile, GradeBasis::kLines, {}, {}};

// Without lines the key is left out altogether, as in an answer that carries file names only.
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

TEST(CycleStatus, ReadsTeammatesAndOverlapsFromThePeerAnswer) {
  const json peers = json::parse(R"([
    {"user": "eve", "branch": "fix", "files": ["src/parser.c", 7, "b", "src/parser.c"]},
    {"user": "bob", "branch": "main", "files": ["src/parser.c", "a"]},
    {"user": "cy"},
    42
  ])");
  // The number among the files and the bare 42 among the peers are skipped, while an entry with
  // only a name still counts as a teammate, so three of the four remain.
  const CycleStatus status = read_status({{"a", "src/parser.c", "z"}, {}}, peers);
  // Two of the user's files are shared, four times: eve lists src/parser.c twice, bob lists it
  // and a. The title counts collisions, the list files.
  EXPECT_EQ(status.title, "\U0001F534 4");
  EXPECT_EQ(status.collisions, 4u);
  ASSERT_EQ(status.teammates.size(), 3u);
  // The repeated path is kept in the teammate's list; only the overlaps merge it.
  EXPECT_EQ(status.teammates[0], (Teammate{"eve", "fix", {"src/parser.c", "b", "src/parser.c"}}));
  EXPECT_EQ(status.teammates[2], (Teammate{"cy", "", {}}));
  // Overlaps are sorted by path and their teammates by name, so bob precedes eve although she
  // comes first in the answer.
  EXPECT_EQ(status.overlaps,
            (std::vector<Overlap>{{"a", {"bob"}, {kWhole}},
                                  {"src/parser.c", {"bob", "eve"}, {kWhole, kWhole}}}));

  // An answer of the wrong shape reads like an empty list: a green title and no entries.
  for (const json& odd : {json(nullptr), json("peers"), json::object(), json::array()}) {
    const CycleStatus none = read_status({{"a"}, {}}, odd);
    EXPECT_EQ(none.title, "\U0001F7E2") << odd;
    EXPECT_TRUE(none.teammates.empty() && none.overlaps.empty()) << odd;
  }
}

TEST(CycleStatus, GradesEachTeammateFromTheirLinesAndCountsAsTheSwitchSays) {
  // The first list holds all changed files, the second the lines for those where they are known;
  // new.c and mine-only.c have none.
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
      {"moved.c", {"bob"}, {{Grade::kSameLines, GradeBasis::kVersionsDiffer, {}, {}}}},
      {"new.c", {"bob"}, {kWhole}},
  };
  EXPECT_EQ(status.overlaps, expected);
  EXPECT_EQ(
      overlap_menu_lines(status.overlaps),
      (std::vector<std::string>{"apart.c \u2014 bob (other lines), eve (same lines, whole file)",
                                "meet.c \u2014 bob (same lines 40\u201352)",
                                "moved.c \u2014 bob (same lines, versions differ)",
                                "new.c \u2014 bob (same lines, whole file)"}));

  // Counting only same-line collisions: bob's apart.c is other lines, eve's counts; without
  // her, the title says how many teammates are active.
  EXPECT_EQ(read_status(mine, peers, {nullptr, true}).title, "\U0001F534 4");
  // The four are meet.c, moved.c, new.c and eve's share of apart.c; bob's share of apart.c is on
  // other lines.
  EXPECT_EQ(status.same_line_collisions, 4u);
  const json only_bob = json::array({peer("bob", {"apart.c"}, {{"apart.c", entry({{9, 1}})}})});
  EXPECT_EQ(read_status(mine, only_bob, {nullptr, true}).title, "\U0001F7E1 1");
  EXPECT_EQ(read_status(mine, only_bob, {nullptr, false}).title, "\U0001F534 1");
  // A mapper that knows both versions puts bob's line 30 on the user's line 3.
  const BaseMapper shift = [](const std::string&, const std::string&) {
    // The first 27 lines are replaced by none, so everything after them moves up by 27, and 30
    // becomes 3.
    return std::optional<std::vector<BaseChange>>(std::vector<BaseChange>{BaseChange{1, 27, 0, 0}});
  };
  // Index 2 is moved.c, as the list is sorted by path. With a mapper its grade changes from
  // differing versions to a definite span.
  EXPECT_EQ(read_status(mine, peers, {shift, false}).overlaps[2].grades,
            std::vector<FileGrade>{lines_grade({{3, 3}})});
}

// Each step is one answered cycle: bob's changes to a.c, graded against the user's line 10.
struct Step {
  const char* what;
  json peers;
  // What the tracker must report for this cycle alone; empty when nothing is new.
  std::vector<Overlap> news;
};

TEST(CycleStatus, SameLinesAreNewsWhenTheyStartSameFileWhenTheFileIsFirstShared) {
  const LocalChanges mine{{"a.c", "b.c"}, {{"a.c", {kBase, {{10, 1, "aaaaaaaaaaaaaaaa"}}}}}};
  const auto bob_at = [](int line) {
    return json::array({peer("bob", {"a.c"}, {{"a.c", entry({{line, 1}})}})});
  };
  const std::vector<Step> steps = {
      {"no overlap", json::array({peer("bob", {"x"})}), {}},
      {"the file is shared", bob_at(30), {{"a.c", {"bob"}, {kOtherLines}}}},
      {"still on other lines", bob_at(31), {}},
      {"the lines meet", bob_at(11), {{"a.c", {"bob"}, {lines_grade({{10, 11}})}}}},
      {"they still meet elsewhere in the span", bob_at(9), {}},
      {"apart again", bob_at(30), {}},
      {"they meet again", bob_at(10), {{"a.c", {"bob"}, {lines_grade({{10, 10}})}}}},
      {"eve joins on a whole file; b.c too",
       json::array(
           {peer("bob", {"a.c"}, {{"a.c", entry({{10, 1}})}}), peer("eve", {"a.c", "b.c"})}),
       {{"a.c", {"eve"}, {kWhole}}, {"b.c", {"eve"}, {kWhole}}}},
      {"all vanish", json::array(), {}},
      {"bob returns on other lines", bob_at(30), {{"a.c", {"bob"}, {kOtherLines}}}},
  };
  // A single tracker lives through all steps; a new one per step would report every overlap as
  // news.
  OverlapTracker tracker;
  for (const Step& step : steps) {
    EXPECT_EQ(tracker.update(read_status(mine, step.peers).overlaps), step.news) << step.what;
  }
}

TEST(CycleStatus, OnlySameLinesAreWorthTellingUnlessTheSwitchSaysSo) {
  const std::vector<Overlap> fresh = {{"a.c", {"bob", "eve"}, {kOtherLines, lines_grade({{3, 4}})}},
                                      {"b.c", {"bob"}, {kOtherLines}}};
  // The filter works per teammate. Names and grades are parallel lists, so bob's grade has to go
  // together with his name, and b.c disappears because nobody is left in it.
  EXPECT_EQ(worth_telling(fresh, false),
            (std::vector<Overlap>{{"a.c", {"eve"}, {lines_grade({{3, 4}})}}}));
  EXPECT_EQ(worth_telling(fresh, true), fresh);
}

// A 2,054-character notification came from a long path: the body keeps its start and its end.
TEST(CycleStatus, NotificationBodiesAreCutInTheMiddle) {
  // One very long folder name, so that the cut must fall inside it and not in the file name.
  const std::string deep = "src/" + std::string(1990, 'd') + "/parser.c";
  const std::string body =
      notification_body(overlap_message({{deep, {"bob"}, {lines_grade({{40, 52}})}}}));
  // The limit counts characters and not bytes; the dash and the ellipsis take three bytes each in
  // UTF-8.
  EXPECT_EQ(count_chars(body), kNotificationChars);
  EXPECT_TRUE(body.starts_with("bob is also changing src/ddd")) << body;
  EXPECT_TRUE(body.ends_with("ddd/parser.c (same lines 40\u201352)")) << body;
  EXPECT_NE(body.find("\u2026"), std::string::npos);
  // A text within the limit comes back unchanged.
  const std::string short_one = "bob is also changing a.c (other lines)";
  EXPECT_EQ(notification_body(short_one), short_one);
}

// For one file with several teammates the strongest grade is told, so "other lines" beside a whole
// file reads as whole file. An overlap without grades also counts as whole file. People are named
// once, in the order they first appear, even if they share several files. Beyond two, both people
// and files are summed up: four teammates give "a, b and 2 others", three files give two paths
// "and 1 more".
TEST(CycleStatus, MessageNamesWhoWhichAndHow) {
  const struct {
    std::vector<Overlap> overlaps;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{"src/parser.c", {"bob"}, {lines_grade({{40, 52}})}}},
       "bob is also changing src/parser.c (same lines 40\u201352)"},
      {{{"src/parser.c", {"bob", "eve"}, {kOtherLines, kWhole}}},
       "bob and eve are also changing src/parser.c (same lines, whole file)"},
      {{{"src/lexer.c", {"bob"}, {kOtherLines}}, {"src/parser.c", {"bob"}, {kWhole}}},
       "bob is also changing 2 of your files: src/lexer.c (other lines) and src/parser.c (same "
       "lines, whole file)"},
      {{{"src/parser.c", {"bob"}, {}}, {"src/lexer.c", {"eve"}, {}}, {"x", {"bob"}, {}}},
       "bob and eve are also changing 3 of your files: src/parser.c (same lines, whole file), "
       "src/lexer.c (same lines, whole file) and 1 more"},
      {{{"p", {"a", "b", "c", "d"}, {}}},
       "a, b and 2 others are also changing p (same lines, whole file)"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlap_message(c.overlaps), c.text);
}

TEST(CycleStatus, MenuShowsFiveLinesThenACount) {
  std::vector<Overlap> overlaps;
  // Seven files, a to g: five lines and a sixth that counts the other two.
  for (char c = 'a'; c <= 'g'; ++c)
    overlaps.push_back({std::string(1, c), {"bob", "eve"}, {kOtherLines, kOtherLines}});
  const auto lines = overlap_menu_lines(overlaps);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a \u2014 bob (other lines), eve (other lines)");
  EXPECT_EQ(lines[5], "and 2 more files");
  // Six files leave a remainder of one, which needs the singular; five fit exactly and get no
  // count line.
  overlaps.resize(6);
  EXPECT_EQ(overlap_menu_lines(overlaps).back(), "and 1 more file");
  overlaps.resize(5);
  EXPECT_EQ(overlap_menu_lines(overlaps).back(), "e \u2014 bob (other lines), eve (other lines)");
}

// A 2,009-character path made a 2,014-character menu item.
TEST(CycleStatus, LongMenuLinesAreShortenedInTheMiddleKeepingTheFileName) {
  const std::string deep = "src/" + std::string(2000, 'd') + "/x.c";
  std::vector<std::string> many_names;
  for (int i = 0; i < 12; ++i) many_names.push_back("teammate" + std::to_string(i));
  // Three ways to be too long: a deep folder, a file name that is too long by itself, and a long
  // path followed by twelve names. Each teammate needs a grade of their own, hence the twelve
  // copies.
  const std::vector<Overlap> overlaps = {
      {deep, {"bob"}, {kOtherLines}},
      {"lib/" + std::string(300, 'n') + ".tar.gz", {"bob"}, {kOtherLines}},
      {"é/" + std::string(100, 'p') + "/ü.c", many_names, std::vector<FileGrade>(12, kOtherLines)},
  };
  const auto lines = overlap_menu_lines(overlaps);
  ASSERT_EQ(lines.size(), 3u);
  // The path gets 4 + 51 + 1 + 4 = 60 characters with its file name whole, and the teammate part
  // takes 20, which makes 80.
  EXPECT_EQ(lines[0], "src/" + std::string(51, 'd') + "\u2026/x.c \u2014 bob (other lines)");
  // The file name alone exceeds the room, so it is cut too: 30 characters, the ellipsis and 29
  // more again make 60.
  EXPECT_EQ(lines[1], "lib/" + std::string(26, 'n') + "\u2026" + std::string(22, 'n') +
                          ".tar.gz \u2014 bob (other lines)");
  // Here both parts are cut: the path in its middle, and the list of names at its end.
  EXPECT_TRUE(lines[2].starts_with("é/ppp")) << lines[2];
  EXPECT_TRUE(
      lines[2].ends_with("\u2026/ü.c \u2014 teammate0 (other lines), teammate1 (other lines\u2026"))
      << lines[2];
  for (const auto& line : lines) EXPECT_EQ(count_chars(line), kMenuLineChars) << line;

  // A failure text obeys the same limit and gets a capital first letter in the menu.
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
  // Menu times are local, so the zone is fixed for the test. tzset makes the C library read TZ
  // again. The optional allows the variable to be put back before the test ends.
  std::optional<test::ScopedEnv> utc(std::in_place, "TZ", "UTC");
  tzset();
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20
  // Ten minutes before now is 22:03 on the same day, so the menu shows the time alone. A full day
  // before falls on another date, so the date is shown as well.
  const std::int64_t minutes_ago = (1'700'000'000LL - 600) * 1000;
  const std::int64_t yesterday = (1'700'000'000LL - 86'400) * 1000;
  const std::vector<Overlap> overlaps = {{"a.c", {"bob"}, {}}};

  CycleStatus current =
      read_status({{"a.c"}, {}}, json::parse(R"([{"user":"bob","files":["a.c"]}])"));
  CycleStatus unreachable = unreachable_status();
  unreachable.overlaps = overlaps;
  unreachable.known_at_ms = minutes_ago;
  CycleStatus failed = look_failed_status("the working copy /w cannot be read: gone");
  failed.overlaps = overlaps;
  failed.known_at_ms = yesterday;
  // Without known overlaps only the reason is shown, with no "Last known" line.
  CycleStatus nothing_known = unreachable_status();
  CycleStatus refused =
      unreachable_status("the board refused this computer's token (HTTP 401): join again");

  using Lines = std::vector<std::string>;
  const std::string line = "a.c \u2014 bob (same lines, whole file)";
  // The current time is passed in, so the expected texts do not depend on when the test runs.
  EXPECT_EQ(status_menu_lines(current, now), Lines{line});
  EXPECT_EQ(status_menu_lines(unreachable, now),
            (Lines{"The board cannot be reached", "Last known at 22:03:", line}));
  EXPECT_EQ(status_menu_lines(failed, now), (Lines{"The working copy /w cannot be read: gone",
                                                   "Last known at 2023-11-13 22:13:", line}));
  EXPECT_EQ(status_menu_lines(nothing_known, now), Lines{"The board cannot be reached"});
  EXPECT_EQ(status_menu_lines(refused, now),
            Lines{"The board refused this computer's token (HTTP 401): join again"});
  // The JSON keeps the reason as it was given, without the capital letter the menu adds.
  EXPECT_EQ(status_to_json(refused)["board_failure"], refused.board_failure);

  // The time goes out in milliseconds as stored, and the key is left out when the overlaps are
  // current.
  EXPECT_EQ(status_to_json(unreachable)["known_at"], minutes_ago);
  EXPECT_FALSE(status_to_json(current).contains("known_at"));
  // The variable has to be restored before tzset runs, or the C library would keep UTC for the
  // tests that follow.
  utc.reset();
  tzset();
}

}  // namespace
}  // namespace tarnwick
