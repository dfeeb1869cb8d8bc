#include "reporter.h"

#include <condition_variable>
#include <mutex>

#include "title.h"

namespace tarnwick {

void interruptible_sleep(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, duration, [] { return false; });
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

}  // namespace

std::optional<std::string> reporter_cycle(const Config& config, BoardClient& client,
                                          WorkingCopyProbe& probe) {
  auto status = reporter_cycle_status(config, client, probe);
  if (!status) return std::nullopt;
  return std::move(status->title);
}

std::optional<CycleStatus> reporter_cycle_status(const Config& config, BoardClient& client,
                                                 WorkingCopyProbe& probe) {
  if (config.token.empty() || config.repo_path.empty() || config.user.empty()) return std::nullopt;

  const std::string base = base_address(config.url);
  const Snapshot& seen = probe.look(config.repo_path, config.ignore);
  if (probe.cut_short()) return std::nullopt;
  // The board keeps the last good report until it ages out: better than an empty list, which
  // would tell teammates that nothing is changed here.
  if (!seen.failure.empty()) return look_failed_status(seen.failure);

  client.report(base, config.token, report_body(config.user, seen.repo, seen.branch, seen.files));
  const auto peers = client.query_peers(base, config.token, config.user, seen.repo);
  if (!peers) return unreachable_status();
  return read_status(seen.files, *peers);
}

void reporter_loop(std::stop_token stop, const AppState& state, const TitleSetter& set_title,
                   const Sleeper& sleep, BoardClientOptions client_options,
                   WatcherFactory make_watcher, const StatusSetter& set_status) {
  client_options.cancel = stop;
  BoardClient client(std::move(client_options));
  WorkingCopyProbe probe(std::move(make_watcher), log_to_stderr, stop);
  OverlapTracker tracker;
  LastKnown last;
  while (!stop.stop_requested()) {
    const Config config = state.copy();
    auto status = reporter_cycle_status(config, client, probe);
    // A cycle cut short by quitting sets nothing: the status item may be going away.
    if (stop.stop_requested()) break;
    if (status) {
      // A cycle without an answer says nothing about overlaps: they count as still there.
      if (status->current()) {
        status->fresh = tracker.update(status->overlaps);
        last.remember(config, *status);
      } else {
        last.fill_in(config, *status);
      }
      if (set_title) set_title(status->title);
      if (set_status) set_status(*status);
    }
    sleep(stop, kReportPause);
  }
}

Reporter::Reporter(const AppState& state, TitleSetter set_title, Sleeper sleep,
                   StatusSetter set_status)
    : thread_([&state, set_title = std::move(set_title), sleep = std::move(sleep),
               set_status = std::move(set_status)](std::stop_token stop) {
        reporter_loop(stop, state, set_title, sleep, {}, make_platform_watcher, set_status);
      }) {}

Reporter::~Reporter() {
  stop();
}

void Reporter::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnwick
