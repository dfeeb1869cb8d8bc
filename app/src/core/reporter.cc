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
  while (!stop.stop_requested()) {
    auto status = reporter_cycle_status(state.copy(), client, probe);
    // A cycle cut short by quitting sets nothing: the status item may be going away.
    if (stop.stop_requested()) break;
    if (status) {
      // A cycle without an answer says nothing about overlaps: they count as still there.
      if (status->reachable && status->look_failure.empty())
        status->fresh = tracker.update(status->overlaps);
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
