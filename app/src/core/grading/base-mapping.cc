/*
 * Carries line ranges measured against one base version over to another, and asks git for the
 * diffs and renames between versions. map_hunks sends both ends of each hunk through map_boundary,
 * which walks the sorted base diff, and hunk_of turns the result back into a hunk. GitVersions
 * remembers git's answers per pair of ids under a mutex, failures included, until forget_missing
 * drops the failures. reader() exposes the two queries as callbacks that keep the object alive.
 */
#include "base-mapping.h"

#include <algorithm>
#include <string_view>

#include "dirty-files.h"
#include "git.h"
#include "hunk-runs.h"

namespace tarnwick {
namespace {

// Where base boundary `p` lands in the other version. Outside the parts that differ it moves
// with the lines around it; inside one it keeps its distance from the part's start, within the
// part's new size. At an insertion point a run's lower boundary lands after the inserted lines
// and its upper one before them, so no run grows over them.
std::int64_t map_boundary(std::int64_t p, bool low, bool empty_run,
                          const std::vector<BaseChange>& diff) {
  // Example: boundaries 10..12 become 10..15. Then 11 stays 11, 12 lands on 15, and 20 moves by 3
  // to 23.
  std::int64_t delta = 0;
  for (const BaseChange& change : diff) {
    const Run from = old_run_of(change);
    const Run to = new_run_of(change);
    // Relies on the diff being sorted by old position: no later part can reach `p`.
    if (p < from.lo) break;
    if (from.lo == from.hi) {
      // With three lines inserted at 10, a non-empty run that starts there now starts at 13, while
      // one that ends there still ends at 10. An empty run uses 10 for both ends, so it stays
      // empty.
      if (p == from.lo) return low && !empty_run ? to.hi : to.lo;
    } else if (p == from.lo) {
      return to.lo;
    } else if (p < from.hi) {
      // If 10..15 shrinks to 10..12, boundary 14 is held at 12, the end of the new part.
      return to.lo + std::min(p - from.lo, to.hi - to.lo);
    } else if (p == from.hi) {
      return to.hi;
    }
    // Assigned, not added: the new position already contains the shifts of the parts before it.
    delta = to.hi - from.hi;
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

// "R<score>\0old\0new\0…" as `git diff --name-status -z` writes renames.
Renames read_renames(std::string_view out) {
  Renames renames;
  std::vector<std::string_view> fields;
  while (!out.empty()) {
    const auto end = out.find('\0');
    fields.push_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  // An incomplete group of three at the end is left out.
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    if (!fields[i].starts_with('R')) break;
    renames.emplace_back(path_for_report(fields[i + 1]), path_for_report(fields[i + 2]));
  }
  return renames;
}

}  // namespace

std::vector<Hunk> map_hunks(const std::vector<Hunk>& hunks,
                            const std::vector<BaseChange>& base_diff, std::vector<bool>* crosses) {
  // Sorted in a copy, because map_boundary stops at the first part beyond its boundary.
  std::vector<BaseChange> diff = base_diff;
  std::sort(diff.begin(), diff.end(), [](const BaseChange& a, const BaseChange& b) {
    return old_run_of(a).lo < old_run_of(b).lo;
  });
  std::vector<Hunk> out;
  out.reserve(hunks.size());
  if (crosses != nullptr) crosses->assign(hunks.size(), false);
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const Run run = run_of(hunks[i]);
    const bool empty = run.lo == run.hi;
    out.push_back(
        hunk_of({map_boundary(run.lo, true, empty, diff), map_boundary(run.hi, false, empty, diff)},
                hunks[i].fingerprint));
    if (crosses != nullptr) {
      (*crosses)[i] = std::any_of(diff.begin(), diff.end(), [&](const BaseChange& change) {
        // Uses the run before mapping, since the old side of the diff is in those coordinates.
        return meet(run, old_run_of(change));
      });
    }
  }
  return out;
}

GitVersions::GitVersions(std::string folder, std::stop_token stop)
    : folder_(std::move(folder)), stop_(std::move(stop)) {}

std::shared_ptr<GitVersions> GitVersions::open(std::string folder, std::stop_token stop) {
  // reader() calls shared_from_this, which needs a shared_ptr to own the object already.
  return std::shared_ptr<GitVersions>(new GitVersions(std::move(folder), std::move(stop)));
}

std::optional<std::vector<BaseChange>> GitVersions::blob_diff(const std::string& from,
                                                              const std::string& to) {
  if (!is_object_id(from) || !is_object_id(to)) return std::nullopt;
  const Key key{from, to};
  {
    // The lock is released before git runs, so a slow diff does not block other lookups; two
    // threads may then compute the same pair. A stored nullopt is returned as well, so a failure
    // is not retried.
    std::lock_guard lock(mu_);
    if (const auto it = diffs_.find(key); it != diffs_.end()) return it->second;
  }
  std::vector<std::string> args = ranges_diff_args(from + "^{blob}");
  args.push_back(to + "^{blob}");
  const std::string out = git(folder_, args, stop_);
  std::optional<std::vector<BaseChange>> diff;
  // Two different blobs always differ somewhere: no parts means git could not compare them.
  if (auto parts = parse_base_diff(out); !parts.empty()) diff = std::move(parts);
  // A stopped git may have written only part of its output, so the result is not remembered.
  if (stop_.stop_requested()) return diff;
  std::lock_guard lock(mu_);
  // Emptied whole once it is over the limit, so it holds at most 513 entries.
  if (diffs_.size() > 512) diffs_.clear();
  diffs_[key] = diff;
  return diff;
}

std::optional<Renames> GitVersions::renames(const std::string& from, const std::string& to) {
  if (!is_object_id(from) || !is_object_id(to)) return std::nullopt;
  if (from == to) return Renames{};
  const Key key{from, to};
  {
    std::lock_guard lock(mu_);
    if (const auto it = renames_.find(key); it != renames_.end()) return it->second;
  }
  const auto out = git_bytes(
      folder_,
      {"-c", "core.quotePath=false", "diff", "--name-status", "-z", "-M", "--diff-filter=R",
       "--no-relative", "--no-ext-diff", from + "^{commit}", to + "^{commit}", "--"},
      stop_);
  std::optional<Renames> renames;
  // An empty list means git found no renames; nullopt means it gave no answer.
  if (out) renames = read_renames(out.value());
  if (stop_.stop_requested()) return renames;
  std::lock_guard lock(mu_);
  if (renames_.size() > 64) renames_.clear();
  renames_[key] = renames;
  return renames;
}

// Lets the next query for such a pair run git again, for instance once the objects have arrived.
void GitVersions::forget_missing() {
  std::lock_guard lock(mu_);
  std::erase_if(diffs_, [](const auto& entry) { return !entry.second; });
  std::erase_if(renames_, [](const auto& entry) { return !entry.second; });
}

VersionReader GitVersions::reader() {
  auto self = shared_from_this();
  return {
      [self](const std::string& from, const std::string& to) { return self->blob_diff(from, to); },
      [self](const std::string& from, const std::string& to) { return self->renames(from, to); }};
}

}  // namespace tarnwick
