#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <memory>

#include "base-mapping.h"
#include "board-client.h"
#include "config.h"
#include "cycle-status.h"
#include "look.h"
#include "upstream.h"

namespace tarnwick {

inline constexpr std::chrono::milliseconds kReportPause{20'000};
// On a board that offers "push", a change to the working copy is reported this soon after the
// last report at the earliest, and after it has been quiet this long...
inline constexpr std::chrono::milliseconds kChangeSpacing{2'000};
inline constexpr std::chrono::milliseconds kChangeSettle{200};

// Receives each cycle's status (its title among it), its `fresh` overlaps filled in, and for a
// cycle that is not current the last known teammates and overlaps (known_at_ms); called from
// the reporter's thread, so shells carry it to the UI thread, once a cycle.
using StatusSetter = std::function<void(const CycleStatus&)>;
// Waits `duration` or until a stop is requested, whichever comes first.
using Sleeper = std::function<void(std::stop_token, std::chrono::milliseconds)>;

// Sleeps on a condition variable that a stop request wakes at once.
void interruptible_sleep(std::stop_token stop, std::chrono::milliseconds duration);

// A teammate's version that is missing here is fetched for at most this often.
inline constexpr std::chrono::minutes kFetchForVersionsEvery{1};
// The most such a fetch may take in a reporter cycle; the upstream check's own fetch (every
// kUpstreamEvery) has longer.
inline constexpr std::chrono::seconds kFetchForVersionsTimeout{15};

// Fetches the working copy's upstream when a teammate's version is missing, at most once per
// kFetchForVersionsEvery.
class VersionFetcher {
 public:
  using Clock = std::chrono::steady_clock;
  using Fetch = std::function<std::string(const std::string& folder, std::stop_token stop,
                                          std::chrono::milliseconds timeout)>;

  explicit VersionFetcher(std::chrono::milliseconds timeout = kFetchForVersionsTimeout,
                          Fetch fetch = fetch_branch_upstream)
      : timeout_(timeout), fetch_(std::move(fetch)) {}

  // Fetches unless the last fetch was less than kFetchForVersionsEvery ago; true when it did
  // (whether or not the fetch brought anything).
  bool fetch_if_due(const std::string& folder, std::stop_token stop, Clock::time_point now);

 private:
  std::chrono::milliseconds timeout_;
  Fetch fetch_;
  std::optional<Clock::time_point> last_;
};

// What grading reads of the working copy from one cycle to the next: its versions, and when
// missing ones were last fetched for. Its git runs end at `stop`.
struct VersionMemory {
  std::string folder;
  std::shared_ptr<GitVersions> versions;
  VersionFetcher fetcher;
  std::stop_token stop;

  // The versions of `folder` (made anew when the folder changes).
  GitVersions& of(const std::string& folder);
};

// Grades what the teammates of `peers` share with the look `seen`. When a teammate's version
// of a shared file (or their reference commit) is not here, the upstream is fetched (at most
// once per kFetchForVersionsEvery) and the answer graded again: only what is still missing
// then is "versions differ".
CycleStatus grade_answer(const Config& config, const Snapshot& seen, const nlohmann::json& peers,
                         VersionMemory& memory);

// Asks the board for the teammates of the look `seen` and grades what they share with it
// (grade_answer); without an answer, the unreachable status. Either carries the look's repo,
// branch and number of changed files and when the board was asked.
CycleStatus ask_peers(const Config& config, BoardClient& client, const Snapshot& seen,
                      VersionMemory& memory);

// What the reporter carries from one cycle to the next: what the board offers, and what
// grading reads of the working copy.
struct CycleMemory {
  BoardFeatures features;
  VersionMemory versions;
};

// One cycle with a copy of the settings: look at the working copy, report (with its line
// ranges to a board that lists "lines", its reference and unpushed files to one that lists
// "unpushed"), query peers and grade what they share.
// Returns everything the peer answer told (`fresh` left empty), or std::nullopt when the
// settings are incomplete (nothing looked at or sent) or the probe's look was cut short by a
// stop (nothing sent). Without `memory`, the board's features are asked for again.
std::optional<CycleStatus> reporter_cycle_status(const Config& config, BoardClient& client,
                                                 WorkingCopyProbe& probe,
                                                 CycleMemory* memory = nullptr);

// Runs cycles until a stop is requested: the first at once, then kReportPause from the end of
// one cycle to the start of the next. AppState's lock is taken only to copy the record.
// With the default (empty) `sleep`, on a board that lists "push" the loop also holds its event
// stream: a change the watcher sees is reported within kChangeSpacing (at most one such report
// per kChangeSpacing), and each pushed event is followed by a peer query. A given `sleep` makes
// plain cycles with that pause, for tests that drive the loop.
void reporter_loop(std::stop_token stop, const AppState& state, const StatusSetter& set_status,
                   const Sleeper& sleep = {}, BoardClientOptions client_options = {},
                   WatcherFactory make_watcher = make_platform_watcher);

// Owns the reporter's thread; destruction requests a stop and joins.
class Reporter {
 public:
  Reporter(const AppState& state, StatusSetter set_status, Sleeper sleep = {});
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void stop();

 private:
  std::jthread thread_;
};

}  // namespace tarnwick
