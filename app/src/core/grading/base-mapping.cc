#include "base-mapping.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "git.h"
#include "hunk-runs.h"

namespace tarnwick {
namespace {

// Moves a base boundary along a diff from one base to another. Inside (or at an insertion
// of) a changed part, `low` takes that part's start in the other base and otherwise its end,
// so that a range only ever widens.
std::int64_t map_boundary(std::int64_t p, bool low, const std::vector<BaseChange>& diff) {
  std::int64_t delta = 0;
  for (const BaseChange& change : diff) {
    const Run from = old_run_of(change);
    const Run to = new_run_of(change);
    if (p < from.lo) break;
    if (p > from.hi) {
      delta = to.hi - from.hi;
      continue;
    }
    if (from.lo == from.hi) return low ? to.lo : to.hi;
    if (p == from.lo) return to.lo;
    if (p == from.hi) return to.hi;
    return low ? to.lo : to.hi;
  }
  return p + delta;
}

Hunk hunk_of(const Run& run, std::string fingerprint) {
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX));
  };
  const std::uint32_t count = clamp(run.hi - run.lo);
  return {count > 0 ? clamp(run.lo + 1) : clamp(run.lo), count, std::move(fingerprint)};
}

}  // namespace

std::vector<Hunk> map_hunks(const std::vector<Hunk>& theirs,
                            const std::vector<BaseChange>& base_diff) {
  std::vector<BaseChange> diff = base_diff;
  std::sort(diff.begin(), diff.end(), [](const BaseChange& a, const BaseChange& b) {
    return old_run_of(a).lo < old_run_of(b).lo;
  });
  std::vector<Hunk> out;
  out.reserve(theirs.size());
  for (const Hunk& h : theirs) {
    const Run run = run_of(h);
    out.push_back(hunk_of({map_boundary(run.lo, true, diff), map_boundary(run.hi, false, diff)},
                          h.fingerprint));
  }
  return out;
}

BaseMapper git_base_mapper(std::string folder, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  struct Known {
    std::optional<std::vector<BaseChange>> diff;
    Clock::time_point at;
  };
  struct Cache {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, Known> known;
  };
  auto cache = std::make_shared<Cache>();
  return [folder = std::move(folder), stop = std::move(stop), cache](
             const std::string& from,
             const std::string& to) -> std::optional<std::vector<BaseChange>> {
    if (!is_object_id(from) || !is_object_id(to)) return std::nullopt;
    const auto now = Clock::now();
    const auto key = std::make_pair(from, to);
    {
      std::lock_guard lock(cache->mu);
      const auto it = cache->known.find(key);
      if (it != cache->known.end() &&
          (it->second.diff || now - it->second.at < std::chrono::minutes(5)))
        return it->second.diff;
    }
    std::vector<std::string> args = ranges_diff_args();
    args.back() = from + "^{blob}";
    args.push_back(to + "^{blob}");
    const std::string out = git(folder, args, stop);
    std::optional<std::vector<BaseChange>> diff;
    // Two different blobs always differ somewhere: no parts means git could not compare them.
    if (auto parts = parse_base_diff(out); !parts.empty()) diff = std::move(parts);
    std::lock_guard lock(cache->mu);
    if (cache->known.size() > 512) cache->known.clear();
    cache->known[key] = Known{diff, now};
    return diff;
  };
}

}  // namespace tarnwick
