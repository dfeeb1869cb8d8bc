/*
 * Finds the changed parts between two versions of a text and carries spans of old line numbers
 * over to the new one. diff_lines() sets aside the common start and end, has matches() pair up
 * equal lines in the middle, and turns the gaps between pairs into BaseChange entries. map_span()
 * walks those entries in file order with a running shift. The views from split_lines() point into
 * the caller's text, which must outlive them.
 */
#include "line-map.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace tarnwick::lsp {
namespace {

// A changed part between lines [a0, a1) of `from` and [b0, b1) of `to` (0-based).
BaseChange change_of(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
  const auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
  // An empty side names the line before the gap, a filled one its first line, 1-based. So [2, 2)
  // gives start 2 and count 0, while [2, 4) gives start 3 and count 2.
  return {u32(a1 > a0 ? a0 + 1 : a0), u32(a1 - a0), u32(b1 > b0 ? b0 + 1 : b0), u32(b1 - b0)};
}

// The Myers diff of `a` and `b`, as the pairs of matching lines in order; std::nullopt past
// `max_edits`.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> matches(
    const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
    std::size_t max_edits) {
  using Index = std::ptrdiff_t;
  const auto n = static_cast<Index>(a.size());
  const auto m = static_cast<Index>(b.size());
  const Index limit = std::min<Index>(n + m, static_cast<Index>(max_edits));
  // One spare diagonal on each side, so that k - 1 and k + 1 stay inside `v` even at the last
  // step.
  const Index offset = limit + 1;
  std::vector<Index> v(static_cast<std::size_t>(2 * offset + 1), 0);
  const auto at = [&](Index k) -> Index& { return v[static_cast<std::size_t>(k + offset)]; };
  // trace[d]: V before step d, for k in [-d-1, d+1].
  std::vector<std::vector<Index>> trace;
  const auto same = [&](Index x, Index y) {
    return a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)];
  };
  for (Index d = 0; d <= limit; ++d) {
    // Keeps only the diagonals that step d can read, 2d + 3 of them, so the memory grows with the
    // edits needed and not with d times the full width of `v`.
    trace.emplace_back(v.begin() + (offset - d - 1), v.begin() + (offset + d + 2));
    for (Index k = -d; k <= d; k += 2) {
      // Diagonal k holds the points with x - y = k. Coming from k + 1 keeps x and adds a line of
      // `b`; coming from k - 1 moves x on and removes a line of `a`. The neighbour that got
      // further in `a` is taken.
      Index x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      Index y = x - k;
      while (x < n && y < m && same(x, y)) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x < n || y < m) continue;
      std::vector<std::pair<std::size_t, std::size_t>> pairs;
      x = n;
      y = m;
      // Walks back from the end, repeating each step's choice from its saved row. For a = [A, B]
      // and b = [B] the end (2, 1) is reached at d = 1 on diagonal 1. The step came from diagonal
      // 0 at x = 0 by removing A, so its snake starts at x = 1 and yields the pair (1, 0).
      for (Index e = d; e >= 0; --e) {
        const std::vector<Index>& row = trace[static_cast<std::size_t>(e)];
        const auto before = [&](Index kk) { return row[static_cast<std::size_t>(kk + e + 1)]; };
        const Index kk = x - y;
        Index prev_x = 0;
        Index prev_y = 0;
        if (e > 0) {
          const Index prev_k =
              (kk == -e || (kk != e && before(kk - 1) < before(kk + 1))) ? kk + 1 : kk - 1;
          prev_x = before(prev_k);
          prev_y = prev_x - prev_k;
        }
        // The snake after the edit of step e (or from the start, at step 0).
        const Index snake_x = e > 0 ? (prev_x - prev_y == kk + 1 ? prev_x : prev_x + 1) : 0;
        while (x > snake_x && y > 0) {
          --x;
          --y;
          pairs.emplace_back(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
        }
        x = prev_x;
        y = prev_y;
      }
      std::reverse(pairs.begin(), pairs.end());
      return pairs;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    // Dropping the CR makes a line ended by CR LF equal to the same line ended by LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<BaseChange> diff_lines(const std::vector<std::string_view>& from,
                                   const std::vector<std::string_view>& to, std::size_t max_edits) {
  std::size_t head = 0;
  while (head < from.size() && head < to.size() && from[head] == to[head]) ++head;
  std::size_t tail = 0;
  while (tail < from.size() - head && tail < to.size() - head &&
         from[from.size() - 1 - tail] == to[to.size() - 1 - tail])
    ++tail;
  const std::vector<std::string_view> a(from.begin() + static_cast<std::ptrdiff_t>(head),
                                        from.end() - static_cast<std::ptrdiff_t>(tail));
  const std::vector<std::string_view> b(to.begin() + static_cast<std::ptrdiff_t>(head),
                                        to.end() - static_cast<std::ptrdiff_t>(tail));
  if (a.empty() && b.empty()) return {};
  std::vector<BaseChange> changes;
  const auto pairs = matches(a, b, max_edits);
  if (!pairs) return {change_of(head, head + a.size(), head, head + b.size())};
  std::size_t x = 0;
  std::size_t y = 0;
  // Records the gap before a matched pair, if there is one, and steps past the pair. With x = y =
  // 0 and the pair (1, 0), the first line of `a` was removed. Neighbouring removals and additions
  // therefore come out as one entry.
  const auto close_at = [&](std::size_t mx, std::size_t my) {
    if (mx > x || my > y) changes.push_back(change_of(head + x, head + mx, head + y, head + my));
    x = mx + 1;
    y = my + 1;
  };
  for (const auto& [mx, my] : *pairs) close_at(mx, my);
  if (a.size() > x || b.size() > y)
    changes.push_back(change_of(head + x, head + a.size(), head + y, head + b.size()));
  return changes;
}

LineSpan map_span(LineSpan base, const std::vector<BaseChange>& changes, std::size_t lines) {
  // Signed 64-bit values, because `delta` turns negative when lines were removed.
  const std::int64_t first = base.first;
  const std::int64_t last = std::max(base.first, base.last);
  std::int64_t lo = INT64_MAX;
  std::int64_t hi = INT64_MIN;
  std::int64_t gone_at = -1;  // where the span's lines were, when all of them are gone
  std::int64_t delta = 0;
  std::int64_t next = 1;  // the first base line after the changes seen
  const auto include = [&](std::int64_t from, std::int64_t to) {
    // An empty range is ignored, which is how stretches outside the span fall away in the calls
    // below.
    if (from > to) return;
    lo = std::min(lo, from);
    hi = std::max(hi, to);
  };
  // Base lines [a, b], unchanged, each `delta` lines further down in the new version.
  const auto unchanged = [&](std::int64_t a, std::int64_t b) {
    include(std::max(a, first) + delta, std::min(b, last) + delta);
  };
  for (const BaseChange& c : changes) {
    if (c.old_count == 0) {
      unchanged(next, c.old_start);
      next = std::max<std::int64_t>(next, c.old_start + 1);
      delta += c.new_count;
      continue;
    }
    const std::int64_t c_first = c.old_start;
    const std::int64_t c_last = c.old_start + c.old_count - 1;
    unchanged(next, c_first - 1);
    if (c_first <= last && c_last >= first) {
      if (c.new_count > 0) {
        include(c.new_start, std::int64_t{c.new_start} + c.new_count - 1);
      } else if (gone_at < 0) {
        gone_at = c.new_start;
      }
    }
    next = c_last + 1;
    delta += std::int64_t{c.new_count} - c.old_count;
  }
  unchanged(next, last);
  // Nothing was included, so the first removal's position stands in. It is 0 when the removal was
  // at the top, hence the raise to 1.
  if (lo > hi) lo = hi = std::max<std::int64_t>(gone_at, 1);
  const std::int64_t top = std::max<std::int64_t>(static_cast<std::int64_t>(lines), 1);
  lo = std::clamp<std::int64_t>(lo, 1, top);
  hi = std::clamp<std::int64_t>(hi, lo, top);
  return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

}  // namespace tarnwick::lsp
