// Measures the CPU time (own and children's) of the reporter's look at a working copy with the
// watcher, beside the same git commands run from a shell. Used by scripts/bench-cycle.
// Usage: tarnwick-cycle-bench FOLDER FILE_TO_CHANGE
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "subprocess.h"
#include "working-copy-probe.h"

namespace {

double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

template <typename F>
double cpu_of(F&& work) {
  const double before = cpu_seconds();
  work();
  return cpu_seconds() - before;
}

bool shell(const std::string& folder, const std::string& script) {
  tarnwick::ProcessRequest request;
  request.argv = {"sh", "-c", script};
  request.cwd = folder;
  request.extra_env = {"GIT_OPTIONAL_LOCKS=0"};
  request.timeout = std::chrono::minutes(10);
  return tarnwick::run_process(request).has_value();
}

// The four commands of one look, as a user would type them.
constexpr const char* kGitByHand =
    "git config --get remote.origin.url; git rev-parse --show-toplevel; "
    "git rev-parse --abbrev-ref HEAD; git diff --name-only HEAD; "
    "git ls-files --others --exclude-standard";

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER FILE_TO_CHANGE\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string file = folder + "/" + argv[2];
  constexpr int kQuietLooks = 50;
  constexpr int kRounds = 3;
  tarnwick::WorkingCopyProbe probe;
  auto now = tarnwick::WorkingCopyProbe::Clock::now();
  // The looks' clock moves 1 s a look, so the run forced every 5 minutes stays out of the
  // figures; its share is printed apart.
  const auto look = [&] {
    now += std::chrono::seconds(1);
    probe.look(folder, "", now);
  };

  const double setup = cpu_of(look);
  if (!probe.watching()) std::fprintf(stderr, "warning: no watcher; every look runs git\n");
  double git = 0, quiet = 0, changed = 0, committed = 0;
  for (int round = 0; round < kRounds; ++round) {
    git += cpu_of([&] { shell(folder, kGitByHand); });
    quiet += cpu_of([&] {
               for (int i = 0; i < kQuietLooks; ++i) look();
             }) /
             kQuietLooks;
    append(file, "x");
    changed += cpu_of(look);
    shell(folder, "git commit -q -am bench");
    committed += cpu_of(look);
  }
  git /= kRounds;
  quiet /= kRounds;
  changed /= kRounds;
  committed /= kRounds;
  std::printf("first look (sets up the watches)   %9.4f s CPU\n", setup);
  std::printf("git commands from a shell          %9.4f s CPU  (baseline)\n", git);
  std::printf("look, nothing changed              %9.6f s CPU  %6.2f %% of git  (goal < 1 %%)\n",
              quiet, 100 * quiet / git);
  std::printf("look, one file changed             %9.4f s CPU  %6.2f x git   (goal <= 1.1 x)\n",
              changed, changed / git);
  std::printf("look, after a commit               %9.4f s CPU  %6.2f x git   (goal <= 1.1 x)\n",
              committed, committed / git);
  std::printf("git runs by the looks: %zu of %d looks (expected %d)\n", probe.git_runs(),
              1 + kRounds * (kQuietLooks + 2), 1 + kRounds * 2);
  const double cycles_per_forced_run = std::chrono::duration<double>(tarnwick::kGitAtLeastEvery) /
                                       std::chrono::duration<double>(std::chrono::seconds(20));
  std::printf("idle average with the run forced every 5 min: %.4f s CPU a cycle (%.2f %% of git)\n",
              quiet + git / cycles_per_forced_run,
              100 * (quiet + git / cycles_per_forced_run) / git);
  return 0;
}
