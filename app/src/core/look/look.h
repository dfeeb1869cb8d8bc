#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "line-ranges.h"
#include "watch.h"

namespace tarnwick {

// Git is asked again at least this often even when no change was seen.
inline constexpr std::chrono::minutes kGitAtLeastEvery{5};

// What one look at the working copy found: what the report carries.
struct Snapshot {
  std::string repo;
  std::string branch;
  std::vector<std::string> files;
  // Why the look failed ("the working copy … cannot be read: …"); empty when it did not.
  // A failed look is not a clean working copy: nothing is reported from it.
  std::string failure;
  // The commit the line ranges are taken against (reference_commit); empty without commits.
  std::string reference;
  // Files changed in local commits not yet in the upstream (between the reference and HEAD)
  // and not changed in the working copy, less those the patterns ignore: work that collides
  // once both sides push.
  std::vector<std::string> unpushed;
  // The changed and unpushed files line by line against the reference, capped; files without
  // an entry count as "whole file".
  LineMap lines;

  bool operator==(const Snapshot&) const = default;
};

// One look at `folder` with git: identity, branch and changed files, without line ranges. The
// page's repo_info uses it, so the page shows what the next report carries. A missing folder,
// a folder outside a working copy, and a git run that fails or times out make a failed look. A
// stop request ends the git run under way and starts no other.
Snapshot snapshot_from_git(const std::string& folder, const std::vector<std::string>& patterns,
                           std::stop_token stop = {});

// The commit every teammate can read that the work in `folder` starts from: where the branch
// forks from its upstream (`git merge-base HEAD @{upstream}`), HEAD when it has none. Line
// ranges against it cover the local commits not pushed yet and the uncommitted changes: what
// collides once both sides push. Empty without commits.
std::string reference_commit(const std::string& folder, std::stop_token stop = {});

// The files changed between `reference` and HEAD, as path_for_report gives them, less those
// the patterns ignore; none when the two are the same commit.
std::vector<std::string> committed_since(const std::string& folder, const std::string& reference,
                                         const std::vector<std::string>& patterns,
                                         std::stop_token stop = {});

// The full look the reporter sends, `tarnwick status` grades and the evaluation replays:
// snapshot_from_git, the reference, the unpushed files and the line ranges of the changed and
// unpushed files, capped (none when the look failed). `key` is the fingerprints' key of the
// folder's repository (read_fingerprint_key): read when empty and needed, and kept for later looks
// at the same folder.
Snapshot look_with_lines(const std::string& folder, const std::vector<std::string>& patterns,
                         std::string& key, std::stop_token stop = {});

// Writes one line to the program's log.
using LogLine = std::function<void(const std::string&)>;
void log_to_stderr(const std::string& line);

// Looks at the working copy for the reporter: runs git only when the watcher saw a change,
// the folder or patterns differ from the last look, the last look failed, or
// kGitAtLeastEvery has passed; otherwise hands back the last snapshot. Without a watcher
// (none could be set up, or it broke) git runs every time; that is logged once per folder.
// A stop request ends the look under way at once: git is killed, and what it gave is neither
// kept nor worth sending (cut_short()).
class WorkingCopyProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkingCopyProbe(WatcherFactory make_watcher = make_platform_watcher,
                            LogLine log = log_to_stderr, std::stop_token stop = {});

  const Snapshot& look(const std::string& folder, const std::string& ignore_setting,
                       Clock::time_point now = Clock::now());
  // True once a stop has been requested: the last look may have been cut short.
  bool cut_short() const { return stop_.stop_requested(); }

  // What the watcher saw since the last look: true when the next look will run git. Between
  // looks, for reporting soon after a change; what it saw counts for the next look.
  bool take_changes();
  // Readable when the watcher has events to take; -1 without a watcher.
  int wait_handle() const { return watcher_ ? watcher_->wait_handle() : -1; }

  // What the last look found.
  const Snapshot& last_look() const { return snapshot_; }

  std::size_t git_runs() const { return git_runs_; }
  bool watching() const { return watcher_ != nullptr; }

 private:
  void start_watching(Clock::time_point now);
  bool needs_git(Clock::time_point now);

  WatcherFactory make_watcher_;
  LogLine log_;
  std::stop_token stop_;
  std::string folder_;
  std::string key_;  // the fingerprints' key of folder_'s repository; empty until it has commits
  std::string ignore_;
  std::vector<std::string> patterns_;
  std::unique_ptr<ChangeWatcher> watcher_;
  bool logged_ = false;
  bool have_snapshot_ = false;
  bool changed_since_look_ = false;  // take_changes() saw a change the next look must see
  Snapshot snapshot_;
  Clock::time_point last_git_{};
  Clock::time_point last_watch_try_{};
  std::size_t git_runs_ = 0;
};

}  // namespace tarnwick
