#pragma once

// Hunks as runs of base line boundaries: how the grading compares and moves them.

#include <cstdint>

#include "line-ranges.h"

namespace tarnwick {

// A hunk as a run of base line boundaries [lo, hi): lines lo..hi-1 (0-based) replaced, or an
// insertion at boundary lo when lo == hi. 64 bits: teammates' numbers are not trusted.
struct Run {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};

inline Run run_of(const Hunk& h) {
  const std::int64_t lo = h.count > 0 ? static_cast<std::int64_t>(h.start) - 1 : h.start;
  return {lo, lo + h.count};
}

// git's three-way merge puts two changes in one conflict unless an unchanged base line lies
// between them.
inline bool meet(const Run& a, const Run& b) {
  return a.lo <= b.hi && b.lo <= a.hi;
}

inline Run old_run_of(const BaseChange& c) {
  return run_of(Hunk{c.old_start, c.old_count, {}});
}

inline Run new_run_of(const BaseChange& c) {
  return run_of(Hunk{c.new_start, c.new_count, {}});
}

}  // namespace tarnwick
