// Measures the CPU time (own and children's) of the reporter's look at a working copy with the
// watcher, beside the same git commands run from a shell. Used by scripts/bench-cycle.
// Usage: tarnwick-cycle-bench FOLDER FILE_TO_CHANGE
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "git.h"
#include "line-ranges.h"
#include "look.h"
#include "subprocess.h"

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

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The commands of one look, as a user would type them: identity, branch, changed files, the
// reference commit (HEAD, as no upstream is set here); with changed files, the diff of their
// line ranges against the reference too.
std::string git_by_hand(const std::vector<std::string>& changed) {
  std::string script =
      "git config --get remote.origin.url; git rev-parse --abbrev-ref HEAD; "
      "git ls-files -z --others --exclude-standard; git diff --name-only -z HEAD --; "
      "git rev-parse -q --verify HEAD; "
      "set -- $(git rev-parse HEAD @{upstream} 2>/dev/null); reference=$1";
  if (changed.empty()) return script;
  script += "; git";
  for (const std::string& arg : tarnwick::ranges_diff_args("REFERENCE")) {
    script += " " + (arg == "REFERENCE" ? std::string("\"$reference\"") : quoted(arg));
  }
  script += " --";
  for (const std::string& path : changed) script += " " + quoted(":(top,literal)" + path);
  return script;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// Every `step`-th tracked file, `count` of them: changes spread over the folders.
std::vector<std::string> spread_files(const std::string& folder, std::size_t count) {
  std::vector<std::string> all;
  const std::string listing = tarnwick::git(folder, {"ls-files"});
  for (std::size_t at = 0; at < listing.size();) {
    const auto end = listing.find('\n', at);
    all.push_back(listing.substr(at, end - at));
    at = end == std::string::npos ? listing.size() : end + 1;
  }
  std::vector<std::string> picked;
  const std::size_t step = std::max<std::size_t>(1, all.size() / count);
  for (std::size_t i = 0; i < all.size() && picked.size() < count; i += step) {
    if (all[i] != ".gitignore") picked.push_back(all[i]);
  }
  return picked;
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
  const std::string relative = argv[2];
  const std::vector<std::string> fifty = spread_files(folder, 50);
  // The fingerprints' key is read once per working copy, at its first change: not measured.
  append(file, "x");
  look();
  shell(folder, "git commit -q -am bench");
  look();

  double git = 0, git_one = 0, git_fifty = 0, quiet = 0, changed = 0, committed = 0, many = 0;
  for (int round = 0; round < kRounds; ++round) {
    git += cpu_of([&] { shell(folder, git_by_hand({})); });
    quiet += cpu_of([&] {
               for (int i = 0; i < kQuietLooks; ++i) look();
             }) /
             kQuietLooks;
    append(file, "x");
    git_one += cpu_of([&] { shell(folder, git_by_hand({relative})); });
    changed += cpu_of(look);
    shell(folder, "git commit -q -am bench");
    committed += cpu_of(look);
    for (const std::string& path : fifty) append(folder + "/" + path, "changed\n");
    git_fifty += cpu_of([&] { shell(folder, git_by_hand(fifty)); });
    many += cpu_of(look);
    shell(folder, "git commit -q -am bench");
    look();
  }
  git /= kRounds;
  git_one /= kRounds;
  git_fifty /= kRounds;
  quiet /= kRounds;
  changed /= kRounds;
  committed /= kRounds;
  many /= kRounds;
  std::printf("first look (sets up the watches)   %9.4f s CPU\n", setup);
  std::printf("git commands from a shell          %9.4f s CPU  (baseline, nothing changed)\n", git);
  std::printf("look, nothing changed              %9.6f s CPU  %6.2f %% of git  (goal < 1 %%)\n",
              quiet, 100 * quiet / git);
  std::printf("look, after a commit               %9.4f s CPU  %6.2f x git   (goal <= 1.1 x)\n",
              committed, committed / git);
  std::printf("git commands, 1 file changed       %9.4f s CPU  (baseline, with its line ranges)\n",
              git_one);
  std::printf("look, one file changed             %9.4f s CPU  %6.2f x git   (goal <= 1.1 x)\n",
              changed, changed / git_one);
  std::printf("git commands, %zu files changed     %9.4f s CPU  (baseline, with their ranges)\n",
              fifty.size(), git_fifty);
  std::printf("look with ranges, %zu files changed %9.4f s CPU  %6.2f x git   (goal <= 1.2 x)\n",
              fifty.size(), many, many / git_fifty);
  const int looks = 3 + kRounds * (kQuietLooks + 4);
  std::printf("git runs by the looks: %zu of %d looks (expected %d)\n", probe.git_runs(), looks,
              3 + kRounds * 4);
  const double cycles_per_forced_run = std::chrono::duration<double>(tarnwick::kGitAtLeastEvery) /
                                       std::chrono::duration<double>(std::chrono::seconds(20));
  std::printf("idle average with the run forced every 5 min: %.4f s CPU a cycle (%.2f %% of git)\n",
              quiet + git / cycles_per_forced_run,
              100 * (quiet + git / cycles_per_forced_run) / git);
  return 0;
}
