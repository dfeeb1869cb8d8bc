#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "subprocess.h"

extern char** environ;

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are closed on exec, so that processes other threads start at the same
// time do not inherit them and hold our end of the pipe open.
bool make_pipe(Fd& read_end, Fd& write_end) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with `extra` added; an extra entry replaces one of the same name.
std::vector<std::string> build_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : extra) replaced = replaced || env_name(add) == env_name(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from /dev/null, stdout and stderr into the pipes, cwd set, default signal handling,
  // a session (and so a process group) of its own without a controlling terminal.
  bool prepare(const std::string& cwd, int out_fd, int err_fd) {
    if (!ok_) return false;
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    return posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, err_fd, 2) == 0 &&
           posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str()) == 0 &&
           posix_spawnattr_setsigmask(&attr_, &empty) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
           posix_spawnattr_setflags(&attr_, flags) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// How often a run that may be stopped looks at its stop token while it waits.
constexpr int kStopCheckMs = 20;

// Reads both pipes until both reach end of file; `err` keeps only its first bytes. Returns
// false when the deadline passes or a stop is requested first.
bool drain(Fd& out_pipe, Fd& err_pipe, std::string& out, std::string& err,
           Clock::time_point deadline, const std::stop_token& stop) {
  std::array<char, 16384> buf{};
  while (out_pipe.get() >= 0 || err_pipe.get() >= 0) {
    std::array<pollfd, 2> fds{{{out_pipe.get(), POLLIN, 0}, {err_pipe.get(), POLLIN, 0}}};
    int wait = remaining_ms(deadline);
    if (wait == 0 || stop.stop_requested()) return false;
    if (stop.stop_possible()) wait = std::min(wait, kStopCheckMs);
    const int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& pipe = i == 0 ? out_pipe : err_pipe;
      const ssize_t got = ::read(pipe.get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        pipe.reset();
        continue;
      }
      const auto size = static_cast<size_t>(got);
      if (i == 0) {
        out.append(buf.data(), size);
      } else if (err.size() < ProcessResult::kKeptErrorBytes) {
        err.append(buf.data(), std::min(size, ProcessResult::kKeptErrorBytes - err.size()));
      }
    }
  }
  return true;
}

// The process groups of the programs started and not yet waited for. A group is killed and
// its leader reaped under the lock, so that end_all_programs never signals a group whose
// leader's number may already belong to another process.
struct Running {
  std::mutex mu;
  std::set<pid_t> groups;
  bool ending = false;
};

Running& running() {
  static auto* r = new Running;  // never destroyed: threads may still use it at exit
  return *r;
}

// Waits for the child to exit until the deadline or a stop request; false then. ECHILD
// (someone else reaped it, or SIGCHLD is ignored) counts as an exit with status 0.
bool wait_exit(pid_t pid, Clock::time_point deadline, const std::stop_token& stop, int& status) {
  for (;;) {
    status = 0;
    {
      std::lock_guard lock(running().mu);
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        if (r != pid) status = 0;
        running().groups.erase(pid);
        return true;
      }
    }
    if (Clock::now() >= deadline || stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Whether a process of the group still runs (a zombie does not: it holds no file open).
bool group_runs(pid_t group) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(process.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z' && state != 'X')
      return true;
  }
  return false;
}

// Kills the child's whole process group (its leader is not reaped yet, so the group is its
// own), reaps the leader and waits a little for the rest to end, so that the files they
// wrote are closed when the run returns.
void kill_and_reap(pid_t pid) {
  {
    std::lock_guard lock(running().mu);
    ::kill(-pid, SIGKILL);
    running().groups.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < 200 && group_runs(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

ProcessResult run_program(const ProcessRequest& request) {
  ProcessResult result;
  if (request.argv.empty() || request.argv[0].empty()) return result;
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return result;

  SpawnSetup setup;
  const std::string cwd = request.cwd.empty() ? std::string(".") : request.cwd;
  if (!setup.prepare(cwd, out_write.get(), err_write.get())) return result;

  std::vector<std::string> args = request.argv;
  std::vector<std::string> env = build_environment(request.extra_env);
  auto argv = pointers(args);
  auto envp = pointers(env);

  const auto deadline = Clock::now() + request.timeout;
  pid_t pid = 0;
  {
    std::lock_guard lock(running().mu);
    if (request.cancel.stop_requested() || running().ending) {
      result.end = ProcessResult::End::kStopped;
      return result;
    }
    if (posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), envp.data()) != 0)
      return result;
    running().groups.insert(pid);
  }
  out_write.reset();
  err_write.reset();

  int status = 0;
  if (!drain(out_read, err_read, result.out, result.err, deadline, request.cancel) ||
      !wait_exit(pid, deadline, request.cancel, status)) {
    // Timed out or stopped: the run's process group is killed, and the output of a killed run
    // is not trusted. Our pipe ends close on return, so a process that left the group and
    // still holds the pipe cannot keep us waiting.
    kill_and_reap(pid);
    result.out.clear();
    result.end = request.cancel.stop_requested() ? ProcessResult::End::kStopped
                                                 : ProcessResult::End::kTimedOut;
    return result;
  }
  bool ending = false;
  {
    std::lock_guard lock(running().mu);
    ending = running().ending;
  }
  if (ending) {
    result.out.clear();
    result.end = ProcessResult::End::kStopped;
  } else if (WIFEXITED(status)) {
    result.end = ProcessResult::End::kExited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.end = ProcessResult::End::kSignalled;
  }
  return result;
}

void end_all_programs() {
  std::lock_guard lock(running().mu);
  running().ending = true;
  for (const pid_t group : running().groups) ::kill(-group, SIGKILL);
}

bool held_open_by_a_process(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;  // another user's process, or one that just ended
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", unreadable)) {
      std::error_code gone;
      if (fs::read_symlink(fd.path(), gone) == path) return true;
    }
  }
  return false;
}

std::optional<std::string> run_process(const ProcessRequest& request) {
  ProcessResult result = run_program(request);
  switch (result.end) {
    case ProcessResult::End::kNotStarted:
      return std::nullopt;
    case ProcessResult::End::kTimedOut:
    case ProcessResult::End::kStopped:
      return std::string();
    case ProcessResult::End::kExited:
    case ProcessResult::End::kSignalled:
      break;
  }
  return std::move(result.out);
}

}  // namespace tarnwick
