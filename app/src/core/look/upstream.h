#pragma once

// The conflicts already waiting upstream: fetch the current branch's upstream, list the commits
// there that touch the user's changed files, and merge the working copy with it speculatively
// (through a temporary index and a temporary object folder: the user's index, files, refs and
// object store stay as they were) to learn which files would conflict.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config.h"

namespace tarnwick {

// How often the upstream is checked while the switch is on.
inline constexpr std::chrono::minutes kUpstreamEvery{5};
// The most one fetch may take; it is killed then.
inline constexpr std::chrono::seconds kFetchTimeout{60};
// Untracked files larger than this are left out of the working copy's comparison.
inline constexpr std::uintmax_t kLargestUntracked = 10 * 1024 * 1024;

// An upstream commit that HEAD does not hold and that touches files the user changes.
struct UpstreamCommit {
  std::string author;
  std::string subject;
  std::vector<std::string> files;  // those of the user's changed files it touches

  bool operator==(const UpstreamCommit&) const = default;
};

struct UpstreamReport {
  std::string upstream;  // "origin/main"; empty when the branch has none
  // Why the check could not be made, as the status line shows it after "Upstream: ": "main has
  // no upstream branch", "authentication needed for origin", "origin cannot be reached (…)".
  // Nothing else is filled in then.
  std::string failure;
  std::vector<UpstreamCommit> commits;  // newest first
  std::vector<std::string> conflicts;   // files the merge would leave in conflict, sorted
  std::vector<std::string> left_out;    // untracked files over kLargestUntracked, sorted

  bool operator==(const UpstreamReport&) const = default;
};

// Fetches the upstream of the branch checked out in `folder` (never asking for a password or a
// host key: GIT_TERMINAL_PROMPT=0, no askpass, the user's ssh command with batch mode added;
// at most `fetch_timeout`, once more when another git held the ref) and compares the working
// copy with it. A stop request kills the git run under way. A fetch that does not finish
// leaves nothing behind in the repository.
UpstreamReport check_upstream(const std::string& folder, std::stop_token stop = {},
                              std::chrono::milliseconds fetch_timeout = kFetchTimeout);

// Fetches the upstream of the branch checked out in `folder` as check_upstream does, without
// comparing anything: so that commits a teammate has pushed are here. Why not, when it could
// not ("main has no upstream branch", …); empty when it fetched (or needed no fetch).
std::string fetch_branch_upstream(const std::string& folder, std::stop_token stop = {},
                                  std::chrono::milliseconds timeout = kFetchTimeout);

// Removes this user's scratch folders that no running check uses any more: those of a program
// that was killed or crashed during a check.
void remove_stale_scratch();

// Reads the reason out of a failed fetch's standard error: "authentication needed for REMOTE"
// or "REMOTE cannot be reached (git's first error line)".
std::string fetch_failure(const std::string& remote, std::string_view error_output);

// Receives each check's report; called from the checker's thread.
using UpstreamSetter = std::function<void(const UpstreamReport&)>;

// Checks the upstream every kUpstreamEvery while the settings' check_upstream is on and a
// working copy is set, and at once when asked (check_now). Its own thread: the reporter's
// cycle never waits for a fetch. Destruction requests a stop, which kills a fetch under way.
class UpstreamChecker {
 public:
  UpstreamChecker(const AppState& state, UpstreamSetter set_report);
  ~UpstreamChecker();
  UpstreamChecker(const UpstreamChecker&) = delete;
  UpstreamChecker& operator=(const UpstreamChecker&) = delete;

  // Starts a check now (after the one under way, if any), even while the switch is off.
  void check_now();

 private:
  void run(std::stop_token stop);

  const AppState& state_;
  UpstreamSetter set_report_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool asked_ = false;
  std::jthread thread_;  // last: it starts once everything above is ready
};

}  // namespace tarnwick
