#include "reporter.h"

#include <condition_variable>
#include <mutex>

#include "dirty-files.h"
#include "git.h"
#include "title.h"

namespace tarnwick {

void interruptible_sleep(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, duration, [] { return false; });
}

std::optional<std::string> reporter_cycle(const Config& config, BoardClient& client) {
  auto status = reporter_cycle_status(config, client);
  if (!status) return std::nullopt;
  return std::move(status->title);
}

std::optional<CycleStatus> reporter_cycle_status(const Config& config, BoardClient& client) {
  if (config.token.empty() || config.repo_path.empty() || config.user.empty()) return std::nullopt;

  const std::string base = base_address(config.url);
  const std::string repo = repo_id(config.repo_path);
  const std::string branch = current_branch(config.repo_path);
  const std::vector<std::string> files =
      dirty_files(config.repo_path, ignore_patterns(config.ignore));

  client.report(base, config.token, report_body(config.user, repo, branch, files));
  const auto peers = client.query_peers(base, config.token, config.user, repo);
  if (!peers) return unreachable_status();
  return read_status(files, *peers);
}

void reporter_loop(std::stop_token stop, const AppState& state, const TitleSetter& set_title,
                   const Sleeper& sleep, BoardClientOptions client_options,
                   const StatusSetter& set_status) {
  client_options.cancel = stop;
  BoardClient client(std::move(client_options));
  OverlapTracker tracker;
  while (!stop.stop_requested()) {
    auto status = reporter_cycle_status(state.copy(), client);
    // A cycle cut short by quitting sets nothing: the status item may be going away.
    if (stop.stop_requested()) break;
    if (status) {
      // A cycle without an answer says nothing about overlaps: they count as still there.
      if (status->reachable) status->fresh = tracker.update(status->overlaps);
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
        reporter_loop(stop, state, set_title, sleep, {}, set_status);
      }) {}

Reporter::~Reporter() {
  stop();
}

void Reporter::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnwick
