#include "check-command.h"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "board-client.h"
#include "dirty-files.h"
#include "exit-codes.h"
#include "git.h"
#include "look.h"
#include "settings-access.h"
#include "status-text.h"
#include "subprocess.h"
#include "text.h"
#include "work-tree.h"

namespace tarnwick::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::vector<std::string> lines;  // for stderr
  int exit_code = kExitOk;
};

// What the check's thread tells the waiting one.
struct Shared {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Outcome> outcome;
  std::string board;  // the board being asked, once known
};

// When this process started (field 22 of /proc/self/stat, in clock ticks since boot); now when
// that cannot be read.
Clock::time_point process_start() {
  const auto now = Clock::now();
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  timespec boot{};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return now;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field;) ++i;  // fields 3 to 21
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return now;
  const auto since_boot =
      std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto started_after_boot = std::chrono::nanoseconds(static_cast<long long>(
      start_ticks * 1'000'000'000ULL / static_cast<unsigned long long>(ticks)));
  const auto age = std::chrono::duration_cast<Clock::duration>(since_boot - started_after_boot);
  if (age < Clock::duration::zero() || age > std::chrono::minutes(1)) return now;
  return now - age;
}

std::chrono::milliseconds left(Clock::time_point deadline) {
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(rest, std::chrono::milliseconds(1));
}

// The grading's git runs, which may use what is left of the budget and no more: they are
// stopped at the deadline, and when the check ends.
class Grading {
 public:
  // Takes the line ranges of `files` in `top` (against the reference commit, as the reporter's
  // look does) at once, while the board is asked.
  Grading(const std::string& top, const std::vector<std::string>& files, Clock::time_point deadline)
      : deadline_(deadline),
        ranges_(std::async(std::launch::async,
                           [&top, &files, stop = late_.get_token()] {
                             Ranges ranges;
                             ranges.reference = reference_commit(top, stop);
                             ranges.lines = line_ranges(top, files, ranges.reference,
                                                        read_fingerprint_key(top, stop), stop);
                             cap_lines(ranges.lines);
                             return ranges;
                           })),
        alarm_([this, deadline](std::stop_token done) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::unique_lock lock(mu);
          wake.wait_until(lock, done, deadline, [] { return false; });
          late_.request_stop();
        }) {}
  ~Grading() { late_.request_stop(); }
  Grading(const Grading&) = delete;
  Grading& operator=(const Grading&) = delete;

  struct Ranges {
    std::string reference;
    LineMap lines;
  };

  // The files' line ranges, once taken; std::nullopt when the deadline came first.
  std::optional<Ranges> lines() {
    if (ranges_.wait_until(deadline_) != std::future_status::ready || late()) return std::nullopt;
    return ranges_.get();
  }
  std::stop_token stop() const { return late_.get_token(); }
  bool late() const { return late_.stop_requested(); }

 private:
  Clock::time_point deadline_;
  std::stop_source late_;
  std::future<Ranges> ranges_;  // its destructor waits for the git run, stopped by then
  std::jthread alarm_;
};

// tarnwick.blockOnCollision as git reads a boolean. A value git cannot read as one blocks,
// with a warning: whoever set it meant something, and blocking is the side that loses nothing.
struct BlockSetting {
  bool block = false;
  std::string warning;
};

BlockSetting block_setting(const std::string& top) {
  auto value = git_bytes(top, {"config", "--type=bool", "--get", "tarnwick.blockOnCollision"});
  if (value) return {trim(value.value()) == "true", ""};
  // 1: not set; -1: git gave no answer, as for any other setting read here.
  if (value.failure().exit_code <= 1) return {};
  return {true, "tarnwick: tarnwick.blockOnCollision is neither true nor false (" +
                    value.failure().message + "); commits are stopped as if it were true"};
}

Outcome check(const Options& options, Clock::time_point deadline, Shared& shared) {
  auto work_tree = work_tree_of(options.repo);
  if (!work_tree) return {{"tarnwick: " + work_tree.error()}, kExitFatal};
  const std::string& top = work_tree.value();
  // Paths as the reporter's look writes them, so they compare equal to the teammates' reports.
  std::vector<std::string> files;
  if (options.staged) {
    auto staged = git_bytes(top, {"diff", "--cached", "--name-only", "-z"});
    if (!staged) return {{"tarnwick: " + staged.error() + "; not checked"}};
    files = collect_dirty(staged.value(), "", {});
  } else {
    auto changed = dirty_files(top, {});
    if (!changed) return {{"tarnwick: " + changed.error() + "; not checked"}};
    files = std::move(changed).value();
  }
  if (files.empty()) return {};
  Grading grading(top, files, deadline);

  auto settings = open_settings(options.config, left(deadline));
  if (!settings) return {{"tarnwick: " + settings.error() + "; not checked"}};
  std::string token_problem;
  auto loaded = load_settings(*settings.value(), &token_problem);
  if (!loaded) return {{"tarnwick: " + loaded.error() + "; not checked"}};
  const Config& config = loaded.value();
  if (config.token.empty() || config.user.empty() || config.url.empty()) {
    return {{"tarnwick: not set up (" + (token_problem.empty() ? "no token" : token_problem) +
             "); not checked"}};
  }
  const std::string base = base_address(config.url);
  {
    std::lock_guard lock(shared.mu);
    shared.board = base;
  }
  const std::string repo = repo_id(top);
  BoardClientOptions client_options;
  client_options.connect_timeout = left(deadline);
  client_options.request_timeout = left(deadline);
  BoardClient client(client_options);
  const auto peers = client.query_peers(base, config.token, config.user, repo);
  if (!peers) {
    // An error answer (a refused token, a proxy whose board is down) is no answer either.
    if (peers.reached) return {{"tarnwick: " + peers.failure + "; not checked"}};
    // The client gives up at the deadline: that is a board too slow, not one away.
    const bool slow = Clock::now() + std::chrono::milliseconds(50) >= deadline;
    return {{"tarnwick: the board at " + base +
             (slow ? " did not answer within 2 s" : " cannot be reached") + "; not checked"}};
  }

  Outcome outcome;
  // Graded as the reporter grades; without the grades when that does not fit in the budget.
  CycleStatus status;
  bool graded = false;
  if (auto ranges = grading.lines()) {
    status = read_status({files, std::move(ranges->lines), {}, ranges->reference}, *peers,
                         {GitVersions::open(top, grading.stop())->reader(), false});
    graded = !grading.late();
  }
  if (!graded) status = read_status({files, {}, {}, {}}, *peers);
  for (const Overlap& overlap : status.overlaps)
    outcome.lines.push_back(check_line(overlap, graded));
  const auto [block, block_warning] = block_setting(top);
  if (!block_warning.empty()) outcome.lines.push_back(block_warning);
  if (block && !status.overlaps.empty()) {
    const size_t n = status.overlaps.size();
    outcome.lines.push_back(
        "tarnwick: commit stopped: " + std::to_string(n) + (n == 1 ? " file is" : " files are") +
        " shared with a teammate (tarnwick.blockOnCollision is true; git commit --no-verify "
        "commits anyway)");
    outcome.exit_code = kExitFound;
  }
  return outcome;
}

}  // namespace

int run_check(const Options& options) {
  // Room to print and end the process before the hook's bound, and for a request the client
  // gives up on at the deadline to still report as such.
  constexpr auto kExitRoom = std::chrono::milliseconds(200);
  constexpr auto kLateRoom = std::chrono::milliseconds(200);
  const auto end_by = process_start() + kHookBound - kExitRoom;
  const auto deadline = std::min(Clock::now() + kCheckBudget, end_by - kLateRoom);
  auto shared = std::make_shared<Shared>();
  // The check runs on a thread of its own so that a hanging git, keyring or board cannot hold
  // the commit past the deadline; the program ends without it when the deadline passes.
  std::thread worker([options, deadline, shared] {
    Outcome outcome = check(options, deadline, *shared);
    std::lock_guard lock(shared->mu);
    shared->outcome = std::move(outcome);
    shared->done.notify_all();
  });

  std::unique_lock lock(shared->mu);
  shared->done.wait_until(lock, deadline + kLateRoom, [&] { return shared->outcome.has_value(); });
  if (shared->outcome) {
    lock.unlock();
    worker.join();  // it has only its clean-up left
    lock.lock();
  } else {
    worker.detach();
    const std::string what = shared->board.empty() ? "the check" : "the board at " + shared->board;
    std::fprintf(stderr, "tarnwick: %s did not answer within 2 s; not checked\n", what.c_str());
    std::fflush(stderr);
    // The thread may be inside git or the network: end without waiting for it, and end the
    // git it runs with whatever that started.
    end_all_programs();
    std::_Exit(kExitOk);
  }
  // Paths and names come from teammates through the board.
  for (const std::string& line : shared->outcome->lines)
    std::fprintf(stderr, "%s\n", visible_controls(line).c_str());
  return shared->outcome->exit_code;
}

}  // namespace tarnwick::cli
