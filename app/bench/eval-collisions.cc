// How well the warnings predict real merge conflicts, on a repository's history: each
// two-parent merge (parents P1, P2, merge base B) stands for two teammates at work at once, A
// with B..P1, the other (bob) with B..P2. Both working copies go through the app's own look
// (look_with_lines) and A's through the app's own grading of bob's report (grade_answer, which
// fetches a missing version); `git merge-tree` says which files really conflict. Used by
// scripts/eval-collisions.
//
// Where bob stands (--bases):
//   same       on B, all of B..P2 uncommitted;
//   different  on a commit strictly between B and P2 (the middle one of the first-parent path),
//              the rest uncommitted; both repositories hold every commit;
//   missing    as different, but A's repository holds only B (a shallow clone), with the whole
//              history as its upstream to fetch from.
// With --unpushed each side's work is split into local commits (up to the middle of the
// first-parent path from where it stands to its tip) and uncommitted changes, the upstream
// staying where it stands.
//
// Truth: A's work moved onto bob's reference with `git merge-tree`; files that conflict there
// conflict with bob's commits and are counted apart ("upstream conflicts"); the rest are the
// files that conflict when that result is merged with P2.
//
// Usage: tarnwick-eval-collisions MIRROR WORK [max-merges] [--bases same|different|missing]
//        [--unpushed]
//   MIRROR  a bare clone holding every ref of the history
//   WORK    an empty folder for the working copies
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dirty-files.h"
#include "git.h"
#include "look.h"
#include "reporter.h"
#include "status-text.h"
#include "subprocess.h"
#include "text.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

bool git_ok(const std::string& folder, const std::vector<std::string>& args) {
  return git_bytes(folder, args).ok();
}

std::string git_line(const std::string& folder, const std::vector<std::string>& args) {
  return std::string(trim(git(folder, args)));
}

struct MergeRun {
  bool conflicts = false;
  std::string tree;
  std::set<std::string> files;
};

// `git merge-tree --write-tree` of two commits: the tree, and the files left in conflict (the
// names after the tree id, up to the empty entry that starts the messages).
MergeRun merge_tree(const std::string& repo, const std::string& one, const std::string& two) {
  ProcessRequest request;
  request.argv = {"git", "merge-tree", "--write-tree", "--name-only", "-z", one, two};
  request.cwd = repo;
  request.timeout = std::chrono::minutes(5);
  const ProcessResult run = run_program(request);
  MergeRun merge;
  if (run.end != ProcessResult::End::kExited || run.exit_code > 1) return merge;
  merge.conflicts = run.exit_code == 1;
  std::size_t at = run.out.find('\0');
  merge.tree = run.out.substr(0, at);
  if (!merge.conflicts) return merge;
  while (at != std::string::npos && at + 1 < run.out.size()) {
    const std::size_t end = run.out.find('\0', at + 1);
    if (end == std::string::npos || end == at + 1) break;
    merge.files.insert(path_for_report(std::string_view(run.out).substr(at + 1, end - at - 1)));
    at = end;
  }
  return merge;
}

// The commits strictly between `from` and `to` on to's first-parent path that descend from
// `from` (the path may reach `from` through a merge's other parent), oldest first.
std::vector<std::string> between(const std::string& repo, const std::string& from,
                                 const std::string& to) {
  const auto path =
      split_nonempty(git(repo, {"rev-list", "--first-parent", from + ".." + to}), '\n');
  const auto descendants =
      split_nonempty(git(repo, {"rev-list", "--ancestry-path", from + ".." + to}), '\n');
  const std::set<std::string> descending(descendants.begin(), descendants.end());
  std::vector<std::string> ids;
  for (std::size_t i = path.size(); i-- > 1;) {  // path[0] is `to` itself
    if (descending.contains(path[i])) ids.push_back(path[i]);
  }
  return ids;
}

std::string middle(const std::vector<std::string>& ids) {
  return ids.empty() ? std::string() : ids[ids.size() / 2];
}

// A side's working copy: on branch `branch` at `head` (or its upstream's commit), the upstream
// a local branch at `upstream`, the files as in `tip`.
bool set_up(const std::string& copy, const std::string& branch, const std::string& upstream,
            const std::string& head, const std::string& tip) {
  return git_ok(copy, {"branch", "-f", branch + "-upstream", upstream}) &&
         git_ok(copy, {"checkout", "-q", "-f", "-B", branch, head}) &&
         git_ok(copy, {"branch", "-q", "-u", branch + "-upstream"}) &&
         git_ok(copy, {"clean", "-q", "-f", "-d", "-x"}) &&
         git_ok(copy, {"read-tree", "-u", "--reset", tip});
}

struct Counts {
  std::size_t warnings = 0;
  std::size_t hits = 0;  // warnings on files that really conflict
};

double ratio(std::size_t part, std::size_t whole) {
  return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

void print_row(const char* name, const Counts& c, std::size_t real) {
  std::printf("%-12s %9zu %15zu %10.3f %8.3f\n", name, c.warnings, real, ratio(c.hits, c.warnings),
              ratio(c.hits, real));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bases = "same";
  bool unpushed = false;
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--unpushed") {
      unpushed = true;
      it = args.erase(it);
    } else if (*it == "--bases" && it + 1 != args.end()) {
      bases = *(it + 1);
      it = args.erase(it, it + 2);
    } else {
      ++it;
    }
  }
  if (args.size() < 2 || args.size() > 3 ||
      (bases != "same" && bases != "different" && bases != "missing")) {
    std::fprintf(stderr,
                 "usage: %s MIRROR WORK [max-merges] [--bases same|different|missing] "
                 "[--unpushed]\n",
                 argv[0]);
    return 2;
  }
  const std::string mirror = std::filesystem::absolute(args[0]).string();
  const std::string work = args[1];
  const std::size_t most = args.size() == 3 ? std::stoul(args[2]) : SIZE_MAX;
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
  // A shallow clone fetches commits by id; the upstream branch it follows is set per merge.
  git_ok(mirror, {"config", "uploadpack.allowAnySHA1InWant", "true"});

  // One history, one key: a shallow clone would read another (its shallow commit as the root).
  const std::string key = read_fingerprint_key(b);
  const auto merges = split_nonempty(
      git(mirror, {"rev-list", "--all", "--min-parents=2", "--max-parents=2", "--parents"}), '\n');
  Counts file_level, same_lines;
  std::size_t real = 0, upstream_conflicts = 0, versions_differ = 0, same_change = 0;
  std::size_t evaluated = 0, skipped = 0;
  double seconds = 0;
  for (const std::string& line : merges) {
    if (evaluated >= most) break;
    const auto ids = split_nonempty(line, ' ');
    if (ids.size() != 3) continue;
    const std::string& p1 = ids[1];
    const std::string& p2 = ids[2];
    const std::string base = git_line(mirror, {"merge-base", p1, p2});
    // Bob's reference: the merge base, or a commit on his way to P2.
    const std::string bob_ref = bases == "same" ? base : middle(between(mirror, base, p2));
    if (base.empty() || bob_ref.empty()) {
      ++skipped;
      continue;
    }
    const std::string a_head = unpushed ? middle(between(mirror, base, p1)) : std::string();
    const std::string b_head = unpushed ? middle(between(mirror, bob_ref, p2)) : std::string();

    // A's repository: the mirror's, or (missing) a shallow clone holding only what A stands on.
    std::string a_repo = a;
    bool ready = true;
    if (bases == "missing") {
      a_repo = work + "/a-alone";
      std::error_code ec;
      std::filesystem::remove_all(a_repo, ec);
      const std::string stands_on = a_head.empty() ? base : a_head;
      ready = git_ok(mirror, {"update-ref", "refs/heads/eval-upstream", p2}) &&
              git_ok(work, {"init", "-q", "-b", "eval", a_repo}) &&
              git_ok(a_repo, {"remote", "add", "origin", mirror}) &&
              git_ok(a_repo, {"fetch", "-q", "--no-tags", "--depth=1", "origin",
                              base + ":refs/remotes/origin/eval-upstream"}) &&
              (a_head.empty() ||
               git_ok(a_repo, {"fetch", "-q", "--no-tags", "origin", a_head + ":refs/heads/x"})) &&
              git_ok(a_repo, {"checkout", "-q", "-f", "-B", "eval", stands_on}) &&
              git_ok(a_repo, {"config", "branch.eval.remote", "origin"}) &&
              git_ok(a_repo, {"config", "branch.eval.merge", "refs/heads/eval-upstream"}) &&
              git_ok(a_repo, {"config", "remote.origin.fetch",
                              "+refs/heads/eval-upstream:refs/remotes/origin/eval-upstream"}) &&
              git_ok(a_repo, {"fetch", "-q", "--no-tags", "--depth=1", "origin", p1}) &&
              git_ok(a_repo, {"read-tree", "-u", "--reset", p1});
    } else {
      ready = set_up(a, "eval-a", base, a_head.empty() ? base : a_head, p1);
    }
    ready = ready && set_up(b, "eval-b", bob_ref, b_head.empty() ? bob_ref : b_head, p2);
    if (!ready) {
      std::fprintf(stderr, "skipped %s: the working copies could not be set up\n", ids[0].c_str());
      ++skipped;
      continue;
    }

    const auto started = Clock::now();
    std::string key_a = key, key_b = key;
    const Snapshot mine = look_with_lines(a_repo, {}, key_a);
    const Snapshot theirs = look_with_lines(b, {}, key_b);
    // Bob's report as the board hands it to A.
    nlohmann::json peer = {{"user", "bob"},
                           {"branch", theirs.branch},
                           {"files", theirs.files},
                           {"unpushed", theirs.unpushed},
                           {"reference", theirs.reference},
                           {"lines", lines_to_json(theirs.lines)}};
    Config config;
    config.repo_path = a_repo;
    VersionMemory memory;
    const CycleStatus status = grade_answer(config, mine, nlohmann::json::array({peer}), memory);
    seconds += std::chrono::duration<double>(Clock::now() - started).count();

    // A's work moved onto bob's reference, then merged with bob's side.
    const MergeRun moved = merge_tree(mirror, bob_ref, p1);
    const std::string onto =
        moved.tree.empty()
            ? std::string()
            : git_line(mirror, {"commit-tree", moved.tree, "-p", bob_ref, "-m", "moved"});
    if (onto.empty()) {
      ++skipped;
      continue;
    }
    std::set<std::string> truth = merge_tree(mirror, onto, p2).files;
    for (const std::string& path : moved.files) truth.erase(path);
    upstream_conflicts += moved.files.size();
    real += truth.size();
    for (const std::string& path : truth) {
      const bool warned = std::any_of(status.overlaps.begin(), status.overlaps.end(),
                                      [&](const Overlap& o) { return o.path == path; });
      if (details && !warned) std::fprintf(stderr, "missed %s %s\n", ids[0].c_str(), path.c_str());
    }
    for (const Overlap& overlap : status.overlaps) {
      if (moved.files.contains(overlap.path)) continue;
      const bool hit = truth.contains(overlap.path);
      const Grade grade = overlap.grade();
      if (details && hit != (grade == Grade::kSameLines)) {
        std::fprintf(stderr, "%s %s %s (%s)\n", hit ? "missed" : "false", ids[0].c_str(),
                     overlap.path.c_str(), teammate_grades(overlap).c_str());
      }
      ++file_level.warnings;
      file_level.hits += hit;
      if (grade == Grade::kSameLines) {
        ++same_lines.warnings;
        same_lines.hits += hit;
      }
      if (grade == Grade::kVersionsDiffer) ++versions_differ;
      const FileGrade first = overlap.grade_of(0);
      if (grade == Grade::kSameFile && first.spans.empty() && !first.same_changes.empty())
        ++same_change;
    }
    ++evaluated;
  }
  for (const std::string& copy : {a, b}) git_ok(mirror, {"worktree", "remove", "--force", copy});

  std::printf("bases %s%s: merges evaluated: %zu (skipped: %zu)\n", bases.c_str(),
              unpushed ? ", with unpushed commits" : "", evaluated, skipped);
  std::printf("%-12s %9s %15s %10s %8s\n", "warning", "warnings", "real conflicts", "precision",
              "recall");
  print_row("same file", file_level, real);
  print_row("same lines", same_lines, real);
  std::printf("upstream conflicts (counted apart): %zu\n", upstream_conflicts);
  std::printf("versions differ: %zu (%.1f %% of warnings); same change: %zu\n", versions_differ,
              100 * ratio(versions_differ, file_level.warnings), same_change);
  std::printf("time per merge (both looks and the grading, fetches included): %.1f ms\n",
              evaluated ? 1000 * seconds / static_cast<double>(evaluated) : 0.0);
  return 0;
}
