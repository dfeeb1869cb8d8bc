// Every sentence of the status: messages, notification bodies, the menu's lines.
#include "status-text.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grades.h"
#include "status-json.h"
#include "temp-dir.h"
#include "text.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using test::kOtherLines;
using test::kVersionsDiffer;
using test::lines_grade;

// The grade is taken by value, so the caller's constant stays as it was.
FileGrade unpushed(FileGrade grade) {
  grade.unpushed = true;
  return grade;
}
const FileGrade kWhole = test::kWholeFile;

// The path has 2,003 characters: 4 for "src/", 1,990 for the folder and 9 for "/parser.c". The cut
// takes characters out of the middle because the start says who is changing the file, and the end
// holds its name and the grade. A text within the limit passes unchanged.
TEST(StatusText, NotificationBodiesAreCutInTheMiddle) {
  const std::string deep = "src/" + std::string(1990, 'd') + "/parser.c";
  const std::string body =
      notification_body(overlap_message({{deep, {"bob"}, {lines_grade({{40, 52}})}}}));
  EXPECT_EQ(count_chars(body), kNotificationChars);
  EXPECT_TRUE(body.starts_with("bob is also changing src/ddd")) << body;
  EXPECT_TRUE(body.ends_with("ddd/parser.c (same lines 40\u201352)")) << body;
  EXPECT_NE(body.find("\u2026"), std::string::npos);
  const std::string short_one = "bob is also changing a.c (other lines)";
  EXPECT_EQ(notification_body(short_one), short_one);
}

// An empty grade list reads as "same lines, whole file". With more than two files, two are named
// and the rest counted, so three give "and 1 more". Four teammates shorten to "a, b and 2 others",
// yet the brackets still list all four grades. No overlaps give an empty text.
TEST(StatusText, MessageNamesWhoWhichAndHow) {
  const struct {
    std::vector<Overlap> overlaps;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{"src/parser.c", {"bob"}, {lines_grade({{40, 52}})}}},
       "bob is also changing src/parser.c (same lines 40\u201352)"},
      // Each teammate with their own grade, not the first one's.
      {{{"src/parser.c", {"bob", "eve"}, {kOtherLines, kWhole}}},
       "bob and eve are also changing src/parser.c (bob: other lines; eve: same lines, whole "
       "file)"},
      {{{"src/lexer.c", {"bob"}, {kOtherLines}}, {"src/parser.c", {"bob"}, {kWhole}}},
       "bob is also changing 2 of your files: src/lexer.c (other lines) and src/parser.c (same "
       "lines, whole file)"},
      {{{"src/parser.c", {"bob"}, {}}, {"src/lexer.c", {"eve"}, {}}, {"x", {"bob"}, {}}},
       "bob and eve are also changing 3 of your files: src/parser.c (same lines, whole file), "
       "src/lexer.c (same lines, whole file) and 1 more"},
      {{{"p", {"a", "b", "c", "d"}, {}}},
       "a, b and 2 others are also changing p (a: same lines, whole file; b: same lines, whole "
       "file; c: same lines, whole file; d: same lines, whole file)"},
      {{{"p", {"a", "b"}, {kVersionsDiffer, unpushed(lines_grade({{3, 4}}))}}},
       "a and b are also changing p (a: on a commit you don't have; b: same lines 3\u20134, in "
       "commits not pushed yet)"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlap_message(c.overlaps), c.text);
}

TEST(StatusText, MenuShowsFiveLinesThenACount) {
  std::vector<Overlap> overlaps;
  // Seven files, a to g, give five lines and a count of the remaining two.
  for (char c = 'a'; c <= 'g'; ++c)
    overlaps.push_back({std::string(1, c), {"bob", "eve"}, {kOtherLines, kOtherLines}});
  const auto lines = overlap_menu_lines(overlaps);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a \u2014 bob (other lines), eve (other lines)");
  EXPECT_EQ(lines[5], "and 2 more files");
  // Six files leave one over, which needs the singular form.
  overlaps.resize(6);
  EXPECT_EQ(overlap_menu_lines(overlaps).back(), "and 1 more file");
  // Exactly five files fit, so the last line is a file and no count is added.
  overlaps.resize(5);
  EXPECT_EQ(overlap_menu_lines(overlaps).back(), "e \u2014 bob (other lines), eve (other lines)");
}

// A 2,009-character path made a 2,014-character menu item.
TEST(StatusText, LongMenuLinesAreShortenedInTheMiddleKeepingTheFileName) {
  const std::string deep = "src/" + std::string(2000, 'd') + "/x.c";
  // Twelve names make the part after the path too long as well, so that line has to be shortened
  // in two places.
  std::vector<std::string> many_names;
  for (int i = 0; i < 12; ++i) many_names.push_back("teammate" + std::to_string(i));
  const std::vector<Overlap> overlaps = {
      {deep, {"bob"}, {kOtherLines}},
      {"lib/" + std::string(300, 'n') + ".tar.gz", {"bob"}, {kOtherLines}},
      {"é/" + std::string(100, 'p') + "/ü.c", many_names, std::vector<FileGrade>(12, kOtherLines)},
  };
  const auto lines = overlap_menu_lines(overlaps);
  ASSERT_EQ(lines.size(), 3u);
  // The path gets 60 characters: 55 from the start, the ellipsis and "/x.c". The remaining 20 hold
  // the dash, the name and the grade, which makes 80.
  EXPECT_EQ(lines[0], "src/" + std::string(51, 'd') + "\u2026/x.c \u2014 bob (other lines)");
  // This file name is too long to keep whole, so the cut falls inside it: 30 characters before the
  // ellipsis and 29 after it, with ".tar.gz" among the latter. That is again 60 for the path.
  EXPECT_EQ(lines[1], "lib/" + std::string(26, 'n') + "\u2026" + std::string(22, 'n') +
                          ".tar.gz \u2014 bob (other lines)");
  // The path keeps its start and its file name, and the list of names is cut at its end. The
  // accented letters would show a cut that split a character.
  EXPECT_TRUE(lines[2].starts_with("é/ppp")) << lines[2];
  EXPECT_TRUE(
      lines[2].ends_with("\u2026/ü.c \u2014 teammate0 (other lines), teammate1 (other lines\u2026"))
      << lines[2];
  for (const auto& line : lines) EXPECT_EQ(count_chars(line), kMenuLineChars) << line;

  // A failure message follows the same length limit. It also gets a capital letter, as it stands
  // alone as a menu line.
  CycleStatus failed = look_failed_status("the working copy /" + std::string(500, 'w') +
                                          " cannot be read: the folder is missing");
  const auto failure_lines = status_menu_lines(failed);
  ASSERT_EQ(failure_lines.size(), 1u);
  EXPECT_EQ(count_chars(failure_lines[0]), kMenuLineChars);
  EXPECT_TRUE(failure_lines[0].starts_with("The working copy /www")) << failure_lines[0];
}

// While the board cannot be reached or the look fails, the last known overlaps stay in the
// menu marked as such, never as if they were current.
TEST(StatusText, MenuMarksLastKnownOverlapsWithTheirTime) {
  // The expected times are local times, so the zone is fixed to UTC. The holder is optional so
  // that the old value can be restored before the test ends, and tzset makes the C library take up
  // each change.
  std::optional<test::ScopedEnv> utc(std::in_place, "TZ", "UTC");
  tzset();
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20
  // 600 seconds before 22:13:20 is 22:03:20, which is still the same day, so the menu shows just
  // "22:03". The value is in milliseconds.
  const std::int64_t minutes_ago = (1'700'000'000LL - 600) * 1000;
  // A full day earlier is 2023-11-13 22:13:20, where the time alone would mislead, so the date is
  // shown too.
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
  // Without remembered overlaps there is no "Last known" line, only the failure.
  CycleStatus nothing_known = unreachable_status();
  CycleStatus refused =
      unreachable_status("the board refused this computer's token (HTTP 401): join again");

  using Lines = std::vector<std::string>;
  const std::string line = "a.c \u2014 bob (same lines, whole file)";
  // A current status lists its overlaps with no heading, which is how the menu tells them from
  // remembered ones.
  EXPECT_EQ(status_menu_lines(current, now), Lines{line});
  EXPECT_EQ(status_menu_lines(unreachable, now),
            (Lines{"The board cannot be reached", "Last known at 22:03:", line}));
  EXPECT_EQ(status_menu_lines(failed, now), (Lines{"The working copy /w cannot be read: gone",
                                                   "Last known at 2023-11-13 22:13:", line}));
  EXPECT_EQ(status_menu_lines(nothing_known, now), Lines{"The board cannot be reached"});
  EXPECT_EQ(status_menu_lines(refused, now),
            Lines{"The board refused this computer's token (HTTP 401): join again"});
  EXPECT_EQ(status_to_json(refused)["board_failure"], refused.board_failure);

  EXPECT_EQ(status_to_json(unreachable)["known_at"], minutes_ago);
  // The key is left out for a current status, so a reader can take its presence as the mark of old
  // data.
  EXPECT_FALSE(status_to_json(current).contains("known_at"));
  // The variable has to be restored before tzset runs again, or later tests in this program would
  // stay on UTC. The checks above are all EXPECT, so a failed one does not skip this step.
  utc.reset();
  tzset();
}

// A single teammate's grade stands in the brackets without a name. With two or more, each grade is
// preceded by its owner's name and separated by a semicolon, so "other lines" cannot be read as
// applying to everyone.
TEST(StatusText, CheckLineNamesEachTeammatesGrade) {
  const Overlap one{"src/parser.c", {"bob"}, {lines_grade({{40, 52}})}};
  const Overlap two{"src/parser.c", {"bob", "eve"}, {lines_grade({{40, 52}}), kOtherLines}};
  const Overlap three{
      "a.c", {"al", "bob", "eve"}, {kOtherLines, kOtherLines, lines_grade({{40, 52}})}};
  EXPECT_EQ(check_line(one, true), "src/parser.c: bob is changing it too (same lines 40–52)");
  EXPECT_EQ(check_line(two, true),
            "src/parser.c: bob and eve are changing it too (bob: same lines 40–52; eve: other "
            "lines)");
  EXPECT_EQ(check_line(three, true),
            "a.c: al, bob and eve are changing it too (al: other lines; bob: other lines; eve: "
            "same lines 40–52)");
  // Not graded in time: the line without the grades.
  EXPECT_EQ(check_line(two, false), "src/parser.c: bob and eve are changing it too");
}

}  // namespace
}  // namespace tarnwick
