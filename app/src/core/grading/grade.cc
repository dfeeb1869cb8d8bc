#include "grade.h"

#include <algorithm>
#include <utility>

#include "hunk-runs.h"

namespace tarnwick {
namespace {

// Runs as base line spans, sorted and merged where they meet or touch.
std::vector<LineSpan> spans_of(std::vector<std::pair<std::int64_t, std::int64_t>> runs) {
  std::sort(runs.begin(), runs.end());
  std::vector<LineSpan> spans;
  std::int64_t end = -1;
  for (const auto& [lo, hi] : runs) {
    // Lines lo+1..hi; two insertions at one boundary name the line above it (1 at the top).
    const std::int64_t first = hi > lo ? lo + 1 : std::max<std::int64_t>(lo, 1);
    const std::int64_t last = std::max(first, hi);
    const auto u32 = [](std::int64_t v) {
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, UINT32_MAX));
    };
    if (!spans.empty() && first <= end + 1) {
      spans.back().last = std::max(spans.back().last, u32(last));
    } else {
      spans.push_back({u32(first), u32(last)});
    }
    end = std::max<std::int64_t>(end, spans.back().last);
  }
  return spans;
}

// The pairs of hunks that meet, as base line spans, leaving out pairs that are the same
// change (those go to `same`). Both lists are sorted by their start here; a teammate's list
// may come in any order.
std::vector<LineSpan> meeting_spans(std::vector<Hunk> mine, std::vector<Hunk> theirs,
                                    std::vector<LineSpan>& same) {
  const auto by_start = [](const Hunk& a, const Hunk& b) {
    return run_of(a).lo < run_of(b).lo ||
           (run_of(a).lo == run_of(b).lo && run_of(a).hi < run_of(b).hi);
  };
  std::sort(mine.begin(), mine.end(), by_start);
  std::sort(theirs.begin(), theirs.end(), by_start);
  std::int64_t longest = 0;
  for (const Hunk& h : theirs) longest = std::max<std::int64_t>(longest, h.count);
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  std::vector<std::pair<std::int64_t, std::int64_t>> same_runs;
  for (const Hunk& m : mine) {
    const Run a = run_of(m);
    // No hunk of theirs that starts before a.lo - longest can reach a.
    auto it = std::lower_bound(theirs.begin(), theirs.end(), a.lo - longest,
                               [](const Hunk& h, std::int64_t v) { return run_of(h).lo < v; });
    for (; it != theirs.end() && run_of(*it).lo <= a.hi; ++it) {
      const Run b = run_of(*it);
      if (!meet(a, b)) continue;
      const bool same_change = m.start == it->start && m.count == it->count &&
                               !m.fingerprint.empty() && m.fingerprint == it->fingerprint;
      (same_change ? same_runs : runs).emplace_back(std::min(a.lo, b.lo), std::max(a.hi, b.hi));
    }
  }
  same = spans_of(std::move(same_runs));
  return spans_of(std::move(runs));
}

}  // namespace

FileGrade grade_file(const FileLines* mine, const FileLines* theirs, const BaseMapper& map_base) {
  FileGrade grade;
  if (mine == nullptr || theirs == nullptr) return grade;  // same lines, whole file
  std::vector<Hunk> their_hunks = theirs->hunks;
  if (theirs->base != mine->base) {
    std::optional<std::vector<BaseChange>> diff;
    if (map_base) diff = map_base(theirs->base, mine->base);
    if (!diff) {
      grade.basis = GradeBasis::kVersionsDiffer;
      return grade;
    }
    their_hunks = map_hunks(their_hunks, *diff);
  }
  grade.basis = GradeBasis::kLines;
  grade.spans = meeting_spans(mine->hunks, std::move(their_hunks), grade.same_changes);
  grade.grade = grade.spans.empty() ? Grade::kSameFile : Grade::kSameLines;
  // Two new files meet on all their lines: no line numbers to tell.
  if (grade.grade == Grade::kSameLines && is_null_id(mine->base)) {
    grade.basis = GradeBasis::kBothNew;
    grade.spans.clear();
    grade.same_changes.clear();
  }
  return grade;
}

const char* grade_name(Grade grade) {
  return grade == Grade::kSameLines ? "same lines" : "same file";
}

}  // namespace tarnwick
