#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnwick {

struct ProcessRequest {
  std::vector<std::string> argv;       // argv[0] is looked up on PATH; no shell involved
  std::string cwd;                     // working directory
  std::vector<std::string> extra_env;  // "NAME=value" entries added to the inherited environment
  std::chrono::milliseconds timeout{60'000};  // the process is killed after this long
  std::stop_token cancel;                     // a stop request kills the process at once
};

// Runs a program with empty standard input, draining standard output and standard error.
// Returns standard output, or std::nullopt when it could not be started or waited for.
// A process killed at its time-out or by a stop request gives an empty output; once a stop
// has been requested, no process is started.
std::optional<std::string> run_process(const ProcessRequest& request);

}  // namespace tarnwick
