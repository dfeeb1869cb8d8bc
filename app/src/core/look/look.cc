/*
 * Builds a snapshot of a git working copy and decides when it must be built again. A look gathers
 * the changed files, finds the commit to compare against, adds files changed by commits since
 * then, and reads line ranges for both sets in one diff. The probe keeps the last snapshot and
 * returns it until the folder or ignore setting changes, the watcher reports something other than
 * quiet, or the snapshot has aged past a limit. Without a watcher it runs git on every look.
 */
#include "look.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "dirty-files.h"
#include "git.h"
#include "text.h"

namespace tarnwick {

Snapshot snapshot_from_git(const std::string& folder, const std::vector<std::string>& patterns,
                           std::stop_token stop) {
  Snapshot s;
  // Starting again from an empty snapshot drops the repo and branch already filled in, so a failed
  // look carries its reason and nothing else.
  auto failed = [&](const std::string& why) {
    s = Snapshot{};
    s.failure = "the working copy " + folder + " cannot be read: " + why;
    return s;
  };
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return failed("the folder is missing");
  s.repo = repo_id(folder, stop);
  s.branch = current_branch(folder, stop);
  auto files = dirty_files(folder, patterns, stop);
  if (!files) return failed(files.error());
  s.files = std::move(files).value();
  return s;
}

namespace {

// Both ids are empty when HEAD has no commit; they are equal when there is no upstream or nothing
// to compare against it.
struct ForkPoint {
  std::string reference;
  std::string head;
};

// Falls back step by step: the merge base with the upstream, else HEAD, else nothing. A failed
// merge-base, as with unrelated histories, therefore leaves HEAD as the reference.
ForkPoint fork_point(const std::string& folder, const std::stop_token& stop) {
  ForkPoint point;
  // One run for both; without an upstream git prints HEAD's id and then fails.
  const auto ids = split_nonempty(git(folder, {"rev-parse", "HEAD", "@{upstream}"}, stop), '\n');
  if (ids.empty() || !is_object_id(trim(ids[0]))) return point;
  point.head = trim(ids[0]);
  point.reference = point.head;
  if (ids.size() < 2 || !is_object_id(trim(ids[1])) || trim(ids[1]) == point.head) return point;
  const auto fork = git_bytes(folder, {"merge-base", point.head, std::string(trim(ids[1]))}, stop);
  if (fork && is_object_id(trim(fork.value()))) point.reference = trim(fork.value());
  return point;
}

}  // namespace

std::string reference_commit(const std::string& folder, std::stop_token stop) {
  return fork_point(folder, stop).reference;
}

// Compares two commits, so edits not yet committed do not show here. With renames off, a renamed
// file yields both its old and its new path.
std::vector<std::string> committed_since(const std::string& folder, const std::string& reference,
                                         const std::vector<std::string>& patterns,
                                         std::stop_token stop) {
  if (!is_object_id(reference)) return {};
  const auto names =
      git_bytes(folder,
                {"-c", "core.quotePath=false", "diff", "--name-only", "-z", "--no-renames",
                 "--no-relative", "--no-ext-diff", "--no-textconv", reference, "HEAD", "--"},
                std::move(stop));
  if (!names) return {};
  return collect_dirty(names.value(), {}, patterns);
}

// `key` is read and written: the caller keeps it between looks and must clear it when the folder
// changes, since a filled key is never read again.
Snapshot look_with_lines(const std::string& folder, const std::vector<std::string>& patterns,
                         std::string& key, std::stop_token stop) {
  Snapshot s = snapshot_from_git(folder, patterns, stop);
  if (!s.failure.empty()) return s;
  const ForkPoint point = fork_point(folder, stop);
  s.reference = point.reference;
  if (s.reference.empty()) return s;
  if (point.head != s.reference) {
    // The views point into `s.files`, which must stay unchanged while this set is in use. A path
    // both committed and dirty stays in `files` only.
    const std::unordered_set<std::string_view> dirty(s.files.begin(), s.files.end());
    for (std::string& path : committed_since(folder, s.reference, patterns, stop)) {
      if (!dirty.contains(path)) s.unpushed.push_back(std::move(path));
    }
  }
  if (s.files.empty() && s.unpushed.empty()) return s;
  // The root commits stay what they are: read once for the folder (once it has commits).
  if (key.empty()) key = read_fingerprint_key(folder, stop);
  // One diff serves both lists because it compares the working copy, not HEAD, with the reference.
  std::vector<std::string> paths = s.files;
  paths.insert(paths.end(), s.unpushed.begin(), s.unpushed.end());
  s.lines = line_ranges(folder, paths, s.reference, key, std::move(stop));
  cap_lines(s.lines);
  return s;
}

void log_to_stderr(const std::string& line) {
  std::fprintf(stderr, "tarnwick: %s\n", line.c_str());
}

WorkingCopyProbe::WorkingCopyProbe(WatcherFactory make_watcher, LogLine log, std::stop_token stop)
    : make_watcher_(std::move(make_watcher)), log_(std::move(log)), stop_(std::move(stop)) {}

// The returned reference is to the probe's own snapshot, which a later look may overwrite.
const Snapshot& WorkingCopyProbe::look(const std::string& folder, const std::string& ignore_setting,
                                       Clock::time_point now) {
  if (!have_snapshot_ || folder != folder_ || ignore_setting != ignore_) {
    if (folder != folder_) key_.clear();
    folder_ = folder;
    ignore_ = ignore_setting;
    patterns_ = ignore_patterns(ignore_setting);
    watcher_.reset();
    logged_ = false;
    have_snapshot_ = false;
    start_watching(now);
  } else if (!watcher_ && now - last_watch_try_ >= kGitAtLeastEvery) {
    start_watching(now);
  }
  if (!needs_git(now)) return snapshot_;
  snapshot_ = look_with_lines(folder_, patterns_, key_, stop_);
  // A look that was cut short is not kept: the next call sets up the watcher afresh and runs git
  // again, though the key survives for the same folder.
  have_snapshot_ = !cut_short();
  last_git_ = now;
  ++git_runs_;
  return snapshot_;
}

// The watcher is made before git runs, so a change during that run is seen by the next look.
void WorkingCopyProbe::start_watching(Clock::time_point now) {
  last_watch_try_ = now;
  if (!make_watcher_) return;
  auto made = make_watcher_(WatchOptions{folder_, patterns_, 0, stop_});
  // An attempt that was cut short installs no watcher and logs no failure.
  if (cut_short()) return;
  if (made) {
    watcher_ = std::move(made).value();
    logged_ = false;
  } else if (!logged_) {
    logged_ = true;
    log_("cannot watch " + folder_ + " for changes (" + made.error() +
         "); running git every cycle");
  }
}

// Draining the watcher here would hide the change from the next look, so it is remembered in
// `changed_since_look_` until `needs_git` collects it. With no watcher the answer is always true.
bool WorkingCopyProbe::take_changes() {
  if (!watcher_) return true;
  const WatchVerdict verdict = watcher_->take_changes();
  if (verdict != WatchVerdict::kQuiet) changed_since_look_ = true;
  if (verdict == WatchVerdict::kUnavailable) {
    watcher_.reset();
    last_watch_try_ = Clock::now();
    if (!logged_) {
      logged_ = true;
      log_("lost the watch on " + folder_ + "; running git every cycle");
    }
  }
  return changed_since_look_;
}

bool WorkingCopyProbe::needs_git(Clock::time_point now) {
  // The watcher is always drained, so events seen now do not count again later.
  WatchVerdict verdict = WatchVerdict::kUnavailable;
  if (watcher_) verdict = watcher_->take_changes();
  // The exchange comes first in the condition so that the flag is cleared whatever the verdict. If
  // `take_changes` already drained an event and the watcher is now quiet, the verdict still
  // becomes changed.
  if (std::exchange(changed_since_look_, false) && verdict == WatchVerdict::kQuiet) {
    verdict = WatchVerdict::kChanged;
  }
  if (verdict == WatchVerdict::kUnavailable && watcher_) {
    watcher_.reset();
    last_watch_try_ = now;
    if (!logged_) {
      logged_ = true;
      log_("lost the watch on " + folder_ + "; running git every cycle");
    }
  }
  // A failed snapshot is tried again on each look, even when the watcher is quiet.
  if (!have_snapshot_ || !snapshot_.failure.empty()) return true;
  // Even under a quiet watcher, git runs again once this interval has passed.
  if (now - last_git_ >= kGitAtLeastEvery) return true;
  return verdict != WatchVerdict::kQuiet;
}

}  // namespace tarnwick
