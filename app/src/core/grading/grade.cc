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

// One hunk of a side as the grading compares it: `at` in the version both are compared in,
// `shown` in the user's lines.
struct Placed {
  Run at;
  Run shown;
  const Hunk* hunk = nullptr;
  bool crosses = false;
};

bool by_place(const Placed& a, const Placed& b) {
  return a.at.lo < b.at.lo || (a.at.lo == b.at.lo && a.at.hi < b.at.hi);
}

struct Meeting {
  std::vector<LineSpan> spans;
  std::vector<LineSpan> same;
  bool crosses = false;
};

// The pairs of hunks that meet, as spans of the user's lines, leaving out pairs that are the
// same change (those go to `same`). With `union_spans` (one base) a span covers both hunks of
// the pair; otherwise only mine, since theirs are in their version's lines.
Meeting meeting_spans(std::vector<Placed> mine, std::vector<Placed> theirs, bool union_spans) {
  std::sort(mine.begin(), mine.end(), by_place);
  std::sort(theirs.begin(), theirs.end(), by_place);
  std::int64_t longest = 0;
  for (const Placed& h : theirs) longest = std::max(longest, h.at.hi - h.at.lo);
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  std::vector<std::pair<std::int64_t, std::int64_t>> same_runs;
  Meeting meeting;
  for (const Placed& m : mine) {
    const Run a = m.at;
    // No hunk of theirs that starts before a.lo - longest can reach a.
    auto it = std::lower_bound(theirs.begin(), theirs.end(), a.lo - longest,
                               [](const Placed& h, std::int64_t v) { return h.at.lo < v; });
    for (; it != theirs.end() && it->at.lo <= a.hi; ++it) {
      const Run b = it->at;
      if (!meet(a, b)) continue;
      const bool same_change = a.lo == b.lo && a.hi == b.hi && !m.hunk->fingerprint.empty() &&
                               m.hunk->fingerprint == it->hunk->fingerprint;
      const auto span = union_spans ? std::pair{std::min(a.lo, b.lo), std::max(a.hi, b.hi)}
                                    : std::pair{m.shown.lo, m.shown.hi};
      (same_change ? same_runs : runs).push_back(span);
      if (!same_change && m.crosses) meeting.crosses = true;
    }
  }
  meeting.same = spans_of(std::move(same_runs));
  meeting.spans = spans_of(std::move(runs));
  return meeting;
}

std::vector<Placed> placed(const std::vector<Hunk>& hunks) {
  std::vector<Placed> out;
  out.reserve(hunks.size());
  for (const Hunk& h : hunks) out.push_back({run_of(h), run_of(h), &h, false});
  return out;
}

}  // namespace

int urgency(Grade grade) {
  switch (grade) {
    case Grade::kSameLines:
      return 2;
    case Grade::kVersionsDiffer:
      return 1;
    case Grade::kSameFile:
      break;
  }
  return 0;
}

FileGrade grade_file(const FileLines* mine, const FileLines* theirs, const BaseMapper& map_base) {
  FileGrade grade;
  if (mine == nullptr || theirs == nullptr) return grade;  // same lines, whole file
  std::vector<Placed> my_hunks = placed(mine->hunks);
  const bool one_base = theirs->base == mine->base;
  std::vector<Hunk> moved;
  if (!one_base) {
    std::optional<std::vector<BaseChange>> diff;
    if (map_base) diff = map_base(mine->base, theirs->base);
    if (!diff) {
      grade.grade = Grade::kVersionsDiffer;
      grade.basis = GradeBasis::kVersionsDiffer;
      return grade;
    }
    std::vector<bool> crosses;
    moved = map_hunks(mine->hunks, *diff, &crosses);
    for (std::size_t i = 0; i < my_hunks.size(); ++i) {
      my_hunks[i].at = run_of(moved[i]);
      my_hunks[i].crosses = crosses[i];
    }
  }
  grade.basis = GradeBasis::kLines;
  Meeting meeting = meeting_spans(std::move(my_hunks), placed(theirs->hunks), one_base);
  grade.spans = std::move(meeting.spans);
  grade.same_changes = std::move(meeting.same);
  grade.bases_differ = meeting.crosses;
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
  switch (grade) {
    case Grade::kSameLines:
      return "same lines";
    case Grade::kVersionsDiffer:
      return "versions differ";
    case Grade::kSameFile:
      break;
  }
  return "same file";
}

}  // namespace tarnwick
