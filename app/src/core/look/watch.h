#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "result.h"

namespace tarnwick {

enum class WatchVerdict {
  kQuiet,        // nothing that git would see has changed since the last call
  kChanged,      // something may have changed: run git
  kUnavailable,  // the watch broke (the folder moved, the kernel dropped it): run git every time
};

// Tells whether a working copy or its repository (index, HEAD, refs, config) changed. Events
// are gathered by the kernel and read only when asked; there is no thread of its own.
class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // What happened since the previous call (since creation for the first).
  virtual WatchVerdict take_changes() = 0;
  // A descriptor that turns readable when events wait to be taken, for waiting on changes
  // without a thread; -1 when there is none.
  virtual int wait_handle() const { return -1; }
};

struct WatchOptions {
  std::string folder;                 // the working copy the user chose
  std::vector<std::string> patterns;  // the privacy patterns (ignore_patterns)
  // The most watches to hold; 0 means as many as the kernel allows.
  std::size_t max_watches = 0;
  std::stop_token stop;  // ends the git runs of setting up and checking changes at once
};

// Creates a watcher, or the reason none can be had (watch limit, file system without change
// events, not a working copy). Setting up runs git to learn which folders it ignores.
using WatcherFactory =
    std::function<Result<std::unique_ptr<ChangeWatcher>>(const WatchOptions& options)>;

// This platform's watcher.
Result<std::unique_ptr<ChangeWatcher>> make_platform_watcher(const WatchOptions& options);

}  // namespace tarnwick
