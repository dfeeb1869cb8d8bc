#pragma once

#include <chrono>
#include <cstddef>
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

// How a run ended, with what it wrote.
struct ProcessResult {
  enum class End { kExited, kNotStarted, kTimedOut, kStopped, kSignalled };
  End end = End::kNotStarted;
  int exit_code = -1;  // kExited only
  std::string out;     // empty unless kExited or kSignalled
  std::string err;     // the first kKeptErrorBytes of standard error
  static constexpr std::size_t kKeptErrorBytes = 4096;

  bool succeeded() const { return end == End::kExited && exit_code == 0; }
};

// Runs a program with empty standard input, draining standard output and standard error.
// A process killed at its time-out or by a stop request leaves its output untrusted (empty);
// once a stop has been requested, no process is started (kStopped).
ProcessResult run_program(const ProcessRequest& request);

// run_program's standard output whatever the exit status, std::nullopt when the program could
// not be started or waited for; a process killed at its time-out or by a stop request gives an
// empty output.
std::optional<std::string> run_process(const ProcessRequest& request);

}  // namespace tarnwick
