#include "reporter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "overlap-news.h"
#include "peer-stream.h"
#include "wakeup.h"

namespace tarnwick {

void interruptible_sleep(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, duration, [] { return false; });
}

bool VersionFetcher::fetch_if_due(const std::string& folder, std::stop_token stop,
                                  Clock::time_point now) {
  if (last_ && now - *last_ < kFetchForVersionsEvery) return false;
  last_ = now;
  if (fetch_) fetch_(folder, std::move(stop), timeout_);
  return true;
}

GitVersions& VersionMemory::of(const std::string& wanted) {
  if (!versions || folder != wanted) {
    folder = wanted;
    versions = GitVersions::open(wanted, stop);
  }
  return *versions;
}

CycleStatus grade_answer(const Config& config, const Snapshot& seen, const nlohmann::json& peers,
                         VersionMemory& memory) {
  GitVersions& versions = memory.of(config.repo_path);
  const LocalChanges mine{seen.files, seen.lines, seen.unpushed, seen.reference};
  const GradingOptions options{versions.reader(), config.count_same_lines_only};
  CycleStatus status = read_status(mine, peers, options);
  if (status.versions_missing &&
      memory.fetcher.fetch_if_due(config.repo_path, memory.stop, VersionFetcher::Clock::now()) &&
      !memory.stop.stop_requested()) {
    versions.forget_missing();
    status = read_status(mine, peers, options);
  }
  return status;
}

CycleStatus ask_peers(const Config& config, BoardClient& client, const Snapshot& seen,
                      VersionMemory& memory) {
  const auto peers =
      client.query_peers(base_address(config.url), config.token, config.user, seen.repo);
  CycleStatus status =
      peers ? grade_answer(config, seen, *peers, memory) : unreachable_status(peers.failure);
  status.repo = seen.repo;
  status.branch = seen.branch;
  status.changed = seen.files.size();
  status.checked_at = std::chrono::system_clock::now();
  return status;
}

namespace {

// The last answered cycle's teammates and overlaps, shown as such while no answer comes; only
// for the same board, member and working copy.
class LastKnown {
 public:
  void remember(const Config& config, const CycleStatus& status) {
    key_ = key(config);
    teammates_ = status.teammates;
    overlaps_ = status.overlaps;
    at_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  }
  void fill_in(const Config& config, CycleStatus& status) const {
    if (at_ms_ == 0 || key(config) != key_) return;
    status.teammates = teammates_;
    status.overlaps = overlaps_;
    status.known_at_ms = at_ms_;
  }

 private:
  static std::string key(const Config& c) {
    return c.url + '\n' + c.token + '\n' + c.user + '\n' + c.repo_path;
  }

  std::string key_;
  std::vector<Teammate> teammates_;
  std::vector<Overlap> overlaps_;
  std::int64_t at_ms_ = 0;
};

bool complete(const Config& config) {
  return !config.token.empty() && !config.repo_path.empty() && !config.user.empty();
}

// Asks the board for the peers and grades what they share with the look `seen`.
std::optional<CycleStatus> peer_status(const Config& config, BoardClient& client,
                                       const Snapshot& seen, CycleMemory& memory) {
  CycleStatus status = ask_peers(config, client, seen, memory.versions);
  // The board may come back as another one: ask what it offers then.
  if (!status.reachable) memory.features.forget();
  return status;
}

// What the loop hands on, with the overlaps it has already told of and the last answered
// cycle's teammates.
class StatusOutlet {
 public:
  explicit StatusOutlet(const StatusSetter& set_status) : set_status_(set_status) {}
  void operator()(const Config& config, std::optional<CycleStatus> status) {
    if (!status) return;
    // A cycle without an answer says nothing about overlaps: they count as still there.
    if (status->current()) {
      status->fresh = tracker_.update(status->overlaps, config.notify_same_file);
      last_.remember(config, *status);
    } else {
      last_.fill_in(config, *status);
    }
    if (set_status_) set_status_(*status);
  }

 private:
  const StatusSetter& set_status_;
  OverlapTracker tracker_;
  LastKnown last_;
};

// Waits for the next cycle's time. Meanwhile a pushed event gets a peer query at once, and
// a change the watcher sees ends the wait early, kChangeSpacing after the last cycle at the
// earliest; both only while the board offers "push".
void wait_for_next_cycle(std::stop_token stop, Wakeup& wakeup, std::atomic<bool>& pushed,
                         const PeerStream& stream, const AppState& state, BoardClient& client,
                         WorkingCopyProbe& probe, const std::optional<Snapshot>& seen,
                         CycleMemory& memory, StatusOutlet& publish) {
  using Clock = std::chrono::steady_clock;
  const auto cycle_ended = Clock::now();
  const auto next_cycle = cycle_ended + kReportPause;
  std::optional<Clock::time_point> changed_at;
  while (!stop.stop_requested()) {
    auto deadline = next_cycle;
    if (changed_at) {
      deadline =
          std::min(deadline, std::max(*changed_at + kChangeSettle, cycle_ended + kChangeSpacing));
    }
    const int handle = stream.offered() && !changed_at ? probe.wait_handle() : -1;
    const Wakeup::Why why = wakeup.wait_until(deadline, handle);
    if (why == Wakeup::Why::kStopped || why == Wakeup::Why::kDeadline) return;
    if (why == Wakeup::Why::kReadable && probe.take_changes()) changed_at = Clock::now();
    if (pushed.exchange(false) && seen) {
      const Config config = state.copy();
      if (complete(config)) {
        auto status = peer_status(config, client, *seen, memory);
        if (stop.stop_requested()) return;
        publish(config, std::move(status));
      }
    }
  }
}

}  // namespace

std::optional<CycleStatus> reporter_cycle_status(const Config& config, BoardClient& client,
                                                 WorkingCopyProbe& probe, CycleMemory* memory) {
  if (!complete(config)) return std::nullopt;
  CycleMemory fresh;
  CycleMemory& kept = memory != nullptr ? *memory : fresh;

  const Snapshot& seen = probe.look(config.repo_path, config.ignore);
  if (probe.cut_short()) return std::nullopt;
  // The board keeps the last good report until it ages out: better than an empty list, which
  // would tell teammates that nothing is changed here.
  if (!seen.failure.empty()) {
    CycleStatus failed = look_failed_status(seen.failure);
    failed.checked_at = std::chrono::system_clock::now();
    return failed;
  }

  // To a board without the feature, the report stays the four members it always was.
  const std::string base = base_address(config.url);
  ReportExtras extras;
  const bool with_unpushed = kept.features.has(client, base, kFeatureUnpushed);
  // A board without "unpushed" refuses lines of paths the report does not list.
  LineMap listed_lines;
  if (kept.features.has(client, base, kFeatureLines)) {
    if (with_unpushed || seen.unpushed.empty()) {
      extras.lines = &seen.lines;
    } else {
      for (const std::string& path : seen.files) {
        if (const auto it = seen.lines.find(path); it != seen.lines.end()) listed_lines.insert(*it);
      }
      extras.lines = &listed_lines;
    }
  }
  if (with_unpushed) {
    extras.reference = &seen.reference;
    extras.unpushed = &seen.unpushed;
  }
  client.report(base, config.token,
                report_body(config.user, seen.repo, seen.branch, seen.files, extras));
  return peer_status(config, client, seen, kept);
}

void reporter_loop(std::stop_token stop, const AppState& state, const StatusSetter& set_status,
                   const Sleeper& sleep, BoardClientOptions client_options,
                   WatcherFactory make_watcher) {
  client_options.cancel = stop;
  BoardClient client(std::move(client_options));
  WorkingCopyProbe probe(std::move(make_watcher), log_to_stderr, stop);
  StatusOutlet publish(set_status);
  Wakeup wakeup(stop);
  std::atomic<bool> pushed{false};
  std::optional<PeerStream> stream;
  if (!sleep) {
    stream.emplace(
        [&] {
          pushed = true;
          wakeup.notify();
        },
        log_to_stderr);
  }
  std::optional<Snapshot> seen;  // the last look's, for peer queries between cycles
  CycleMemory memory;
  memory.versions.stop = stop;
  while (!stop.stop_requested()) {
    const Config config = state.copy();
    if (stream) stream->follow(complete(config) ? base_address(config.url) : "", config.token);
    auto status = reporter_cycle_status(config, client, probe, &memory);
    // A cycle cut short by quitting sets nothing: the status item may be going away.
    if (stop.stop_requested()) break;
    // A failed look leaves no look to ask about: a pushed event must not bring back the
    // overlaps of a working copy that is gone as if they were current.
    if (status && status->look_failure.empty()) {
      seen = probe.last_look();
    } else if (status) {
      seen.reset();
    }
    publish(config, std::move(status));
    if (sleep) {
      sleep(stop, kReportPause);
    } else {
      wait_for_next_cycle(stop, wakeup, pushed, *stream, state, client, probe, seen, memory,
                          publish);
    }
  }
}

Reporter::Reporter(const AppState& state, StatusSetter set_status, Sleeper sleep)
    : thread_([&state, set_status = std::move(set_status), sleep = std::move(sleep)](
                  std::stop_token stop) { reporter_loop(stop, state, set_status, sleep); }) {}

Reporter::~Reporter() {
  stop();
}

void Reporter::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnwick
