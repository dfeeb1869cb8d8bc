#pragma once

// What one reporter cycle learned, as every view of it (panel, menu, notifications, settings
// page, command line, editor) reads it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board-client.h"
#include "overlaps.h"

namespace tarnwick {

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
  // Some teammate's version of a shared file is not here (read_overlaps): a fetch may help.
  bool versions_missing = false;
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

// How the status is read: how teammates' base versions are mapped onto the user's, and whether
// the title counts only "same lines" files.
struct GradingOptions {
  VersionReader versions;  // none: other versions count as "versions differ"
  bool count_same_lines_only = false;
};

// The status of an answered peer query (read_overlaps), with the title from it
// (compute_title). `fresh` is left empty.
CycleStatus read_status(const LocalChanges& mine, const nlohmann::json& peers,
                        const GradingOptions& options = {});

// The status of a cycle whose peer query got no answer, and why.
CycleStatus unreachable_status(std::string why = std::string(kBoardUnreachable));

// The status of a cycle whose look at the working copy failed: "⚪️", nothing known.
CycleStatus look_failed_status(std::string why);

}  // namespace tarnwick
