#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

  bool operator==(const Overlap&) const = default;
};

// What the last cycle learned.
struct CycleStatus {
  std::string title;
  bool reachable = true;            // false: the peer query got no answer
  std::string look_failure;         // the look failed (why): nothing was sent or asked
  std::vector<Teammate> teammates;  // in the board's order
  std::vector<Overlap> overlaps;    // sorted by path
  std::vector<Overlap> fresh;       // the overlaps' (teammate, path) pairs new this cycle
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

// Reads the teammates from the answer's "peers" member (elements that are not objects are
// skipped, a missing name or branch reads as empty) and the overlaps with the local files.
// `fresh` is left empty; the title is computed as compute_title does.
CycleStatus read_status(const std::vector<std::string>& files, const nlohmann::json& peers);

// The status of a cycle whose peer query got no answer.
CycleStatus unreachable_status();

// The status of a cycle whose look at the working copy failed: "⚪️", nothing known.
CycleStatus look_failed_status(std::string why);

// The "new overlap" rule: a (teammate, path) pair is news in the first cycle it appears in,
// and again only after a cycle without it.
class OverlapTracker {
 public:
  // The pairs of `overlaps` that the previous answered cycle did not have, grouped by path.
  std::vector<Overlap> update(const std::vector<Overlap>& overlaps);

 private:
  std::set<std::pair<std::string, std::string>> previous_;  // (path, teammate)
};

// "bob is also changing src/parser.c", "bob and eve are also changing 3 of your files:
// src/parser.c, src/lexer.c and 1 more". Empty for no overlaps.
std::string overlap_message(const std::vector<Overlap>& overlaps);

// The longest menu line, in characters; longer ones are shortened in the middle with "…".
inline constexpr std::size_t kMenuLineChars = 80;

// The menu's lines: "path — name, name" for the first five overlaps, then "and N more files".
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
// overlaps (path, teammates).
nlohmann::ordered_json status_to_json(const CycleStatus& status);

// The last cycle's status, written by the reporter's thread and read by the page's command.
class LatestStatus {
 public:
  void set(CycleStatus status);
  // The status and the number of cycles that have set one (0: none yet).
  std::pair<CycleStatus, std::uint64_t> get() const;

 private:
  mutable std::mutex mu_;
  CycleStatus status_;
  std::uint64_t cycles_ = 0;
};

}  // namespace tarnwick
