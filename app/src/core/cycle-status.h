#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hunks.h"
#include "upstream.h"

namespace tarnwick {

// A teammate listed in the last peer answer.
struct Teammate {
  std::string name;
  std::string branch;
  std::vector<std::string> files;

  bool operator==(const Teammate&) const = default;
};

// One of the user's changed paths that teammates have changed too.
struct Overlap {
  std::string path;
  std::vector<std::string> teammates;  // sorted, no repeats
  // grades[i] is how teammates[i]'s changes meet the user's (grade_file); a missing entry
  // reads as "same lines, whole file".
  std::vector<FileGrade> grades;

  // The grade of teammates[i].
  FileGrade grade_of(std::size_t i) const { return i < grades.size() ? grades[i] : FileGrade{}; }
  // "same lines" when any teammate's changes meet the user's.
  Grade grade() const;

  bool operator==(const Overlap&) const = default;
};

// What the last cycle learned.
struct CycleStatus {
  std::string title;
  bool reachable = true;            // false: the peer query got no answer
  std::string board_failure;        // why not, when not reachable
  std::string look_failure;         // the look failed (why): nothing was sent or asked
  std::vector<Teammate> teammates;  // in the board's order
  std::vector<Overlap> overlaps;    // sorted by path
  std::vector<Overlap> fresh;       // the overlaps' (teammate, path) pairs new this cycle
  // Each path a teammate lists that the user has changed too, every time it is listed (one
  // file changed by two teammates is two collisions); and those graded "same lines".
  std::size_t collisions = 0;
  std::size_t same_line_collisions = 0;
  // A cycle that learned nothing current (no answer, or a failed look) carries the teammates
  // and overlaps of the last answered cycle, and when that answer came (ms since the epoch).
  // 0: a current cycle, or none answered yet.
  std::int64_t known_at_ms = 0;

  bool current() const { return reachable && look_failure.empty(); }

  // The look the cycle reported and when the board was asked; set by the reporter.
  std::string repo{};
  std::string branch{};
  std::size_t changed = 0;  // the user's changed files
  std::chrono::system_clock::time_point checked_at{};

  bool operator==(const CycleStatus&) const = default;
};

// What the user's side brings to a cycle's reading of the peer answer.
struct LocalChanges {
  std::vector<std::string> files;  // the look's changed paths
  LineMap lines;                   // their line ranges (files without an entry: whole file)
};

// How the status is read: how teammates' base versions are mapped onto the user's, and whether
// the title counts only "same lines" files.
struct GradingOptions {
  BaseMapper map_base;  // none: other versions count as "versions differ"
  bool count_same_lines_only = false;
};

// Reads the teammates from the answer's "peers" member (elements that are not objects are
// skipped, a missing name or branch reads as empty), the overlaps with the local files, each
// teammate's grade of each shared file (from their "lines" member, when the answer has one),
// the collisions, and the title from them (compute_title). `fresh` is left empty.
CycleStatus read_status(const LocalChanges& mine, const nlohmann::json& peers,
                        const GradingOptions& options = {});

// The status of a cycle whose peer query got no answer, and why.
CycleStatus unreachable_status(std::string why = "the board cannot be reached");

// The status of a cycle whose look at the working copy failed: "⚪️", nothing known.
CycleStatus look_failed_status(std::string why);

// The "new overlap" rule: a (teammate, path) pair graded "same lines" is news in the first
// cycle it has that grade, and again only after a cycle without it; a pair graded "same file"
// is news in the first cycle it appears in at all (whether to tell the user is the settings'
// choice: notify_same_file).
class OverlapTracker {
 public:
  // The pairs of `overlaps` that are news, grouped by path, with their grades.
  std::vector<Overlap> update(const std::vector<Overlap>& overlaps);

 private:
  std::map<std::pair<std::string, std::string>, Grade> previous_;  // (path, teammate)
};

// The overlaps that call for a notification: the pairs graded "same lines", and with
// `same_file_too` those graded "same file" as well.
std::vector<Overlap> worth_telling(const std::vector<Overlap>& fresh, bool same_file_too);

// "bob is also changing src/parser.c (same lines 40–52)", "bob and eve are also changing 3 of
// your files: src/parser.c (same lines 40–52), src/lexer.c (other lines) and 1 more". Empty
// for no overlaps.
std::string overlap_message(const std::vector<Overlap>& overlaps);
// The same with each file's grade given in words (grade_words[i] for overlaps[i], as the status
// document carries them); a file without words is named without a grade.
std::string overlap_message(const std::vector<Overlap>& overlaps,
                            const std::vector<std::string>& grade_words);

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

// The status as the settings page reads it: title, reachable, look_failure (only when the
// look failed), known_at (only when set), teammates (name, branch, files as a count),
// overlaps (path, teammates, grade: the file's, shares: name, grade and text of each
// teammate), same_lines (how many overlaps are graded "same lines"), collisions (what the
// title counts), changed (the user's changed files), board_failure (only when not reachable).
nlohmann::ordered_json status_to_json(const CycleStatus& status);

// The last cycle's status and the last upstream check, written by the reporter's and the
// checker's threads and read by the page's command.
class LatestStatus {
 public:
  void set(CycleStatus status);
  // The status and the number of cycles that have set one (0: none yet).
  std::pair<CycleStatus, std::uint64_t> get() const;

  void set_upstream(UpstreamReport report);
  // The report and the number of checks that have set one (0: none yet).
  std::pair<UpstreamReport, std::uint64_t> upstream() const;

  // Called after each set() and set_upstream() on the setter's thread, under this object's
  // lock: once this returns, an earlier listener is no longer called. Empty: none. It must not
  // call back into this object.
  void on_change(std::function<void()> listener);

 private:
  mutable std::mutex mu_;
  std::function<void()> listener_;
  CycleStatus status_;
  std::uint64_t cycles_ = 0;
  UpstreamReport upstream_;
  std::uint64_t checks_ = 0;
};

}  // namespace tarnwick
