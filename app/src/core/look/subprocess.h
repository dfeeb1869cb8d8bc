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
// The program runs in a session of its own, without a controlling terminal, so that nothing
// it starts (ssh, a credential helper) can ask on the terminal this program was started from;
// its time-out, a stop request and end_all_programs end the whole session's process group,
// with what it started. A process killed so leaves its output untrusted (empty); once a stop
// has been requested, no process is started (kStopped).
ProcessResult run_program(const ProcessRequest& request);

// Ends every program run_program has started and not yet waited for, with what they started,
// and makes every later run_program end as stopped without starting anything: for a program
// about to end without waiting for its threads.
void end_all_programs();

// Whether a process of this user holds `path` open.
bool held_open_by_a_process(const std::string& path);

// run_program's standard output whatever the exit status, std::nullopt when the program could
// not be started or waited for; a process killed at its time-out or by a stop request gives an
// empty output.
std::optional<std::string> run_process(const ProcessRequest& request);

}  // namespace tarnwick
