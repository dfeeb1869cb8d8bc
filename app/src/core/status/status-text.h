#pragma once

// Every sentence a person reads about the status, in the menu, notifications, the settings
// page's live status and the command line: each is written here and only here.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cycle-status.h"
#include "overlap-news.h"
#include "upstream.h"

namespace tarnwick {

// The grade in words: "same lines 40–52", "same lines 3, 40–52 and 90", "same lines 40–52,
// versions differ there", "same lines, whole file", "same lines, new file", "on a commit you
// don't have", "same change as yours", "other lines".
std::string grade_text(const FileGrade& grade);

// How the teammate shares the file beside the grade: "as old/name.c" (their name for it),
// "in commits not pushed yet", both, or nothing.
std::string share_words(const FileGrade& grade);

// "bob (same lines 40–52)", "bob, in commits not pushed yet (same lines 40–52)", "bob as
// old.c (other lines)".
std::string teammate_words(const std::string& name, const FileGrade& grade);

// "14:32" in local time, "2024-03-05 14:32" when `at` is not on the day of `now`.
std::string clock_text(
    std::chrono::system_clock::time_point at,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "bob (same lines 40–52), eve (other lines)": who shares a file, each with their grade
// (teammate_words).
std::string teammate_grades(const Overlap& overlap);

// "bob is also changing src/parser.c (same lines 40–52)", "bob and eve are also changing
// a.c (bob: same lines 40–52; eve: other lines)", "bob and eve are also changing 3 of your
// files: src/parser.c (same lines 40–52), src/lexer.c (other lines, in commits not pushed yet)
// and 1 more": each teammate with their own grade. Empty for no overlaps.
std::string overlap_message(const std::vector<Overlap>& overlaps);

// The longest menu line, in characters; longer ones are shortened in the middle with "…".
inline constexpr std::size_t kMenuLineChars = 80;

// The longest notification body, in characters: about three menu lines.
inline constexpr std::size_t kNotificationChars = 3 * kMenuLineChars;

// A notification's text cut to kNotificationChars in the middle, keeping its end (the file
// name and the grade, or whose commit it is) as the menu keeps a path's file name.
std::string notification_body(std::string_view text);

// The menu's lines for the first five overlaps, then "and N more files":
// "src/parser.c — bob (same lines 40–52)", "src/lexer.c — bob (same lines 3), eve (other lines)".
// A long path keeps its start and its file name; the full text is in the live status.
std::vector<std::string> overlap_menu_lines(const std::vector<Overlap>& overlaps);

// The lines at the top of the menu for a cycle. A current one: its overlap lines. Otherwise
// why it is not current ("The board cannot be reached", or why the look failed), then, when
// overlaps were known, "Last known at 14:32:" (with the date when not today) and their lines.
std::vector<std::string> status_menu_lines(
    const CycleStatus& status,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A cycle as the panel shows it: the title, the lines at the top of the menu (status_menu_lines)
// and, when `notify` (the settings' notify_collisions), the notification its news calls for
// (the status's `fresh` overlaps, OverlapTracker), if any.
struct PanelView {
  std::string title;
  std::vector<std::string> menu_lines;
  std::string notification;  // overlap_message of the news; empty: none

  bool operator==(const PanelView&) const = default;
};
PanelView panel_view(const CycleStatus& status, bool notify,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The summary after the title: "The board cannot be reached.", "The board did not answer: HTTP
// 503.", "bob is also changing a.c (same lines 40–52)", "2 teammates active, no overlap" or
// "No teammates active".
std::string status_summary(const CycleStatus& status);

// The pre-commit check's line for a shared file: "src/parser.c: bob is changing it too (same
// lines 40–52)", "a.c: bob and eve are changing it too (bob: same lines 40–52; eve: other
// lines)"; without the parentheses when not `with_grades`.
std::string check_line(const Overlap& shared, bool with_grades);

// The commits that touch the conflicting files: "origin/main has 2 commits that would conflict
// with your changes in src/parser.c (bob: Fix the parser)". Empty when nothing conflicts.
std::string upstream_conflict_message(const UpstreamReport& report);

// The menu's lines for the report: the failure, the conflict, or the commits touching the
// user's files ("origin/main: bob: Fix the parser (src/parser.c)", at most three, then "and N
// more commits"), then the untracked files left out; nothing when the upstream holds nothing
// new for those files.
std::vector<std::string> upstream_menu_lines(const UpstreamReport& report);

}  // namespace tarnwick
