#include "headless.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "reporter.h"
#include "settings-access.h"
#include "status-command.h"
#include "status-endpoint.h"
#include "status-json.h"
#include "status-text.h"
#include "text.h"

namespace tarnwick::cli {
namespace {

constexpr int kCannotStart = 1;

// The settings file's record with its token, ready to report with, or what is missing.
Result<Config> reporting_settings(Settings& settings) {
  auto config = read_config_file(settings.file);
  if (!config) return Error{config.error()};
  Config& c = config.value();
  if (c.url.empty() || c.user.empty() || c.repo_path.empty())
    return Error{settings.file +
                 " does not name a board, a name and a working copy (url, user, repo_path); "
                 "set it up with tarnwick share or tarnwick join"};
  if (Status token = settings.store->load_token(c); !token)
    return Error{"no token: " + token.error()};
  return config;
}

}  // namespace

std::optional<std::string> ChangeLines::line_for(const CycleStatus& status) {
  const std::string failure = status.look_failure + '\n' + status.board_failure;
  if (started_ && status.title == title_ && failure == failure_ && status.overlaps == overlaps_)
    return std::nullopt;
  started_ = true;
  title_ = status.title;
  failure_ = failure;
  overlaps_ = status.overlaps;
  // Names and paths come from teammates through the board.
  return visible_controls(status.title + "  " + status_summary(status));
}

int run_headless(const Options& options) {
  // Blocked before any thread starts, so every thread inherits the mask and sigwait below
  // receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto settings = open_settings(options.config);
  if (!settings) {
    std::fprintf(stderr, "tarnwick: %s\n", settings.error().c_str());
    return kCannotStart;
  }
  auto config = reporting_settings(*settings.value());
  if (!config) {
    std::fprintf(stderr, "tarnwick: %s\n", config.error().c_str());
    return kCannotStart;
  }
  AppState state;
  state.replace(std::move(config).value());
  LatestStatus latest;
  auto endpoint = StatusEndpoint::open(reporter_socket_folder(), settings.value()->file, [&] {
    return reporter_status_answer(state.copy(), latest);
  });
  if (!endpoint) {
    std::fprintf(stderr, "tarnwick: %s\n", endpoint.error().c_str());
    return kCannotStart;
  }
  latest.on_change([followed = endpoint.value().get()] { followed->changed(); });

  ChangeLines lines;
  // The tray's loop as it runs there (no sleep of its own): pushed events and changes seen.
  auto reporter = std::make_unique<Reporter>(state, [&](const CycleStatus& status) {
    latest.set(status);
    if (const auto line = lines.line_for(status)) {
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
    }
  });

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGHUP) break;
    // The new settings count from the next cycle on; bad ones leave the old in use.
    if (auto reloaded = reporting_settings(*settings.value())) {
      state.replace(std::move(reloaded).value());
    } else {
      std::fprintf(stderr, "tarnwick: kept the settings in use: %s\n", reloaded.error().c_str());
    }
  }
  // The reporter stops first: its last status goes to the endpoint and the printer above.
  reporter.reset();
  latest.on_change({});
  endpoint.value().reset();
  return 0;
}

}  // namespace tarnwick::cli
