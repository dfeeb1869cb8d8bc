#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "board-client.h"
#include "config.h"
#include "cycle-status.h"
#include "look.h"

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

// Asks the board for the teammates of the look `seen` and grades what they share with it
// (`map_base` moves their versions onto the working copy's); without an answer, the
// unreachable status. Either carries the look's repo, branch and number of changed files and
// when the board was asked.
CycleStatus ask_peers(const Config& config, BoardClient& client, const Snapshot& seen,
                      const BaseMapper& map_base);

// What the reporter carries from one cycle to the next: what the board offers, and the
// mapper of teammates' base versions onto the working copy's (its git runs end at `stop`).
struct CycleMemory {
  BoardFeatures features;
  std::string folder;  // the working copy map_base reads
  BaseMapper map_base;
  std::stop_token stop;
};

// One cycle with a copy of the settings: look at the working copy, report (with its line
// ranges to a board that lists "lines"), query peers and grade what they share.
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
