#include "look.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "dirty-files.h"
#include "git.h"

namespace tarnwick {

Snapshot snapshot_from_git(const std::string& folder, const std::vector<std::string>& patterns,
                           std::stop_token stop) {
  Snapshot s;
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

Snapshot look_with_lines(const std::string& folder, const std::vector<std::string>& patterns,
                         std::string& key, std::stop_token stop) {
  Snapshot s = snapshot_from_git(folder, patterns, stop);
  if (!s.failure.empty() || s.files.empty()) return s;
  // The root commits stay what they are: read once for the folder (once it has commits).
  if (key.empty()) key = read_fingerprint_key(folder, stop);
  s.lines = line_ranges(folder, s.files, key, std::move(stop));
  cap_lines(s.lines);
  return s;
}

void log_to_stderr(const std::string& line) {
  std::fprintf(stderr, "tarnwick: %s\n", line.c_str());
}

WorkingCopyProbe::WorkingCopyProbe(WatcherFactory make_watcher, LogLine log, std::stop_token stop)
    : make_watcher_(std::move(make_watcher)), log_(std::move(log)), stop_(std::move(stop)) {}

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
  if (!have_snapshot_ || !snapshot_.failure.empty()) return true;
  if (now - last_git_ >= kGitAtLeastEvery) return true;
  return verdict != WatchVerdict::kQuiet;
}

}  // namespace tarnwick
