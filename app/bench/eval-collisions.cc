// How well the warnings predict real merge conflicts, on a repository's history: each
// two-parent merge M (parents P1, P2, merge base B) stands for two teammates working from B at
// once, one with B..P1 in their working copy, the other with B..P2, as uncommitted changes.
// Both working copies go through the app's own look (look_with_lines) and the app's own
// reading of a peer answer (read_overlaps, which grades each shared file);
// `git merge-tree` says which files really conflict. Used by scripts/eval-collisions.
// Usage: tarnwick-eval-collisions MIRROR WORK [max-merges]
//   MIRROR  a bare clone holding every ref of the history
//   WORK    an empty folder for the two working copies
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dirty-files.h"
#include "git.h"
#include "look.h"
#include "overlaps.h"
#include "status-text.h"
#include "subprocess.h"
#include "text.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

bool git_ok(const std::string& folder, const std::vector<std::string>& args) {
  return git_bytes(folder, args).ok();
}

// The files a merge of the two parents leaves in conflict: the names after the tree id, up to
// the empty entry that starts the messages (merge-tree exits 1 when there are any).
std::set<std::string> conflicts(const std::string& mirror, const std::string& p1,
                                const std::string& p2) {
  ProcessRequest request;
  request.argv = {"git", "merge-tree", "--write-tree", "--name-only", "-z", p1, p2};
  request.cwd = mirror;
  request.timeout = std::chrono::minutes(5);
  const ProcessResult run = run_program(request);
  std::set<std::string> files;
  if (run.end != ProcessResult::End::kExited || run.exit_code != 1) return files;
  std::size_t at = run.out.find('\0');
  while (at != std::string::npos && at + 1 < run.out.size()) {
    const std::size_t end = run.out.find('\0', at + 1);
    if (end == std::string::npos || end == at + 1) break;
    files.insert(path_for_report(std::string_view(run.out).substr(at + 1, end - at - 1)));
    at = end;
  }
  return files;
}

struct Counts {
  std::size_t warnings = 0;
  std::size_t hits = 0;  // warnings on files that really conflict
};

void print_row(const char* name, const Counts& c, std::size_t real) {
  const auto ratio = [](std::size_t part, std::size_t whole) {
    return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  const double precision = ratio(c.hits, c.warnings);
  const double recall = ratio(c.hits, real);
  std::printf("%-12s %9zu %15zu %10.3f %8.3f\n", name, c.warnings, real, precision, recall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s MIRROR WORK [max-merges]\n", argv[0]);
    return 2;
  }
  const std::string mirror = argv[1];
  const std::string work = argv[2];
  const std::size_t most = argc == 4 ? std::stoul(argv[3]) : SIZE_MAX;
  // Each wrong grade on standard error, for looking into them.
  const bool details = std::getenv("TARNWICK_EVAL_DETAILS") != nullptr;
  const std::string a = work + "/a";
  const std::string b = work + "/b";
  for (const std::string& copy : {a, b}) {
    if (!git_ok(mirror, {"worktree", "add", "-q", "--detach", copy, "HEAD"})) {
      std::fprintf(stderr, "cannot make a working copy at %s\n", copy.c_str());
      return 1;
    }
  }

  // One history, one key: the probe reads it once per working copy too.
  std::string key = read_fingerprint_key(a);
  const auto merges = split_nonempty(
      git(mirror, {"rev-list", "--all", "--min-parents=2", "--max-parents=2", "--parents"}), '\n');
  Counts file_level, same_lines;
  std::size_t real = 0, evaluated = 0, skipped = 0;
  double seconds = 0;
  for (const std::string& line : merges) {
    if (evaluated >= most) break;
    const auto ids = split_nonempty(line, ' ');
    if (ids.size() != 3) continue;
    const std::string& p1 = ids[1];
    const std::string& p2 = ids[2];
    const std::string base = std::string(trim(git(mirror, {"merge-base", p1, p2})));
    if (base.empty()) {
      ++skipped;
      continue;
    }
    // Each working copy at the merge base, holding one side's changes uncommitted.
    bool ready = true;
    for (const auto& [copy, side] : {std::pair{a, p1}, std::pair{b, p2}}) {
      ready = ready && git_ok(copy, {"reset", "-q", "--hard", base}) &&
              git_ok(copy, {"clean", "-q", "-f", "-d", "-x"}) &&
              git_ok(copy, {"read-tree", "-u", "--reset", side});
    }
    if (!ready) {
      ++skipped;
      continue;
    }

    const auto started = Clock::now();
    // The look as the reporter's probe makes it, the line ranges included.
    const Snapshot mine = look_with_lines(a, {}, key);
    const Snapshot theirs = look_with_lines(b, {}, key);
    // B's report as the board hands it to A: files and lines, through their JSON form.
    nlohmann::json peer = {{"user", "b"}, {"branch", theirs.branch}, {"files", theirs.files}};
    peer["lines"] = lines_to_json(theirs.lines);
    const PeerReading status =
        read_overlaps({mine.files, mine.lines}, nlohmann::json::array({peer}), git_base_mapper(a));
    seconds += std::chrono::duration<double>(Clock::now() - started).count();

    const auto truth = conflicts(mirror, p1, p2);
    real += truth.size();
    for (const std::string& path : truth) {
      const bool warned = std::any_of(status.overlaps.begin(), status.overlaps.end(),
                                      [&](const Overlap& o) { return o.path == path; });
      if (details && !warned) std::fprintf(stderr, "missed %s %s\n", ids[0].c_str(), path.c_str());
    }
    for (const Overlap& overlap : status.overlaps) {
      const bool hit = truth.contains(overlap.path);
      if (details && hit != (overlap.grade() == Grade::kSameLines)) {
        std::fprintf(stderr, "%s %s %s (%s)\n", hit ? "missed" : "false", ids[0].c_str(),
                     overlap.path.c_str(), grade_text(overlap.grade_of(0)).c_str());
      }
      ++file_level.warnings;
      file_level.hits += hit;
      if (overlap.grade() == Grade::kSameLines) {
        ++same_lines.warnings;
        same_lines.hits += hit;
      }
    }
    ++evaluated;
  }
  for (const std::string& copy : {a, b}) git_ok(mirror, {"worktree", "remove", "--force", copy});

  std::printf("merges evaluated: %zu (skipped: %zu)\n", evaluated, skipped);
  std::printf("%-12s %9s %15s %10s %8s\n", "warning", "warnings", "real conflicts", "precision",
              "recall");
  print_row("same file", file_level, real);
  print_row("same lines", same_lines, real);
  std::printf("time per merge (both looks and the grading): %.1f ms\n",
              evaluated ? 1000 * seconds / static_cast<double>(evaluated) : 0.0);
  return 0;
}
