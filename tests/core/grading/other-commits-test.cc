// Teammates who sit on other commits: the full look of each side, the teammate's report as the
// board passes it on, and the grading with a fetch when a version is missing; each case checked
// against git's own merge of the two sides' work.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git-repo.h"
#include "git.h"
#include "look.h"
#include "reporter.h"
#include "status-text.h"
#include "subprocess.h"
#include "text.h"

namespace tarnwick {
namespace {

// An origin with two 20-line files, and two teammates' clones of it tracking origin/main: A, the
// user, and B.
class Team {
 public:
  Team() {
    origin_.write("f.txt", test::numbered_lines(20));
    origin_.write("g.txt", test::numbered_lines(20));
    origin_.commit_all("start");
    origin_.git({"config", "receive.denyCurrentBranch", "updateInstead"});
    for (const test::GitRepo* repo : {&a_, &b_}) {
      repo->git({"remote", "add", "origin", origin_.path()});
      repo->git({"fetch", "-q", "origin"});
      repo->git({"reset", "-q", "--hard", "origin/main"});
      repo->git({"branch", "-q", "-u", "origin/main"});
    }
  }
  const test::GitRepo& a() const { return a_; }
  const test::GitRepo& b() const { return b_; }

  // `repo` commits `change` and pushes it to its upstream.
  static void push(const test::GitRepo& repo, const std::function<void()>& change) {
    change();
    repo.commit_all("pushed");
    repo.git({"push", "-q", "origin", "HEAD:main"});
    repo.git({"fetch", "-q", "origin"});
  }

  // What git's merge says of the two sides' work: A's committed on top of where A stands and
  // moved onto B's reference (a conflict there is one with B's pushed commits), the result
  // merged with B's work committed on top of where B stands.
  struct Truth {
    bool upstream_conflict = false;
    bool conflict = false;
  };
  Truth merge(const std::string& b_reference) const {
    for (const test::GitRepo* repo : {&a_, &b_}) {
      repo->git({"add", "-A"});
      repo->git({"commit", "-q", "--allow-empty", "-m", "work"});
    }
    b_.git({"branch", "-q", "-f", "side-b"});
    a_.git({"fetch", "-q", b_.path(), "side-b:side-b"});
    Truth truth;
    const auto merge_tree = [&](const std::string& one, const std::string& two, bool& conflicts) {
      ProcessRequest request;
      request.argv = {"git", "merge-tree", "--write-tree", one, two};
      request.cwd = a_.path();
      const ProcessResult run = run_program(request);
      conflicts = run.exit_code == 1;
      return std::string(trim(run.out.substr(0, run.out.find('\n'))));
    };
    const std::string moved = merge_tree(b_reference, "HEAD", truth.upstream_conflict);
    const std::string onto =
        std::string(trim(git(a_.path(), {"commit-tree", moved, "-p", b_reference, "-m", "moved"})));
    merge_tree(onto, "side-b", truth.conflict);
    return truth;
  }

 private:
  test::GitRepo origin_{"origin"};
  test::GitRepo a_{"a"};
  test::GitRepo b_{"b"};
};

Snapshot look(const test::GitRepo& repo) {
  std::string key;
  return look_with_lines(repo.path(), {}, key);
}

nlohmann::json report_of(const Snapshot& s) {
  return {{"user", "bob"},          {"branch", s.branch},       {"files", s.files},
          {"unpushed", s.unpushed}, {"reference", s.reference}, {"lines", lines_to_json(s.lines)}};
}

struct OtherCommitsCase {
  const char* name;
  std::function<void(Team&)> work;   // both sides' commits and changes
  const char* path;                  // the user's shared file
  const char* expected;              // the menu's words for bob
  std::optional<Team::Truth> truth;  // none: git cannot be asked (B's commit is not to be had)
};

TEST(OtherCommits, GradesMeetGitsMerge) {
  const auto edit = [](const test::GitRepo& repo, const char* file, test::Edit e) {
    test::edit_file(repo, file, std::move(e));
  };
  const auto three_on_top = [&](const test::GitRepo& repo) {
    Team::push(repo, [&] { edit(repo, "f.txt", {1, 0, {"top 1", "top 2", "top 3"}}); });
  };
  const auto rewrite_5_to_15 = [&](const test::GitRepo& repo) {
    std::vector<std::string> lines;
    for (int i = 5; i <= 15; ++i) lines.push_back("rewritten " + std::to_string(i));
    Team::push(repo, [&] { edit(repo, "f.txt", {5, 11, lines}); });
  };
  const OtherCommitsCase cases[] = {
      {"B on a later commit that A has fetched",
       [&](Team& t) {
         three_on_top(t.b());
         t.a().git({"fetch", "-q", "origin"});
         edit(t.a(), "f.txt", {10, 1, {"A10"}});
         edit(t.b(), "f.txt", {13, 1, {"B13"}});
       },
       "f.txt", "bob (same lines 10)", Team::Truth{false, true}},
      {"B on a later commit that A fetches when it is missing",
       [&](Team& t) {
         three_on_top(t.b());
         edit(t.a(), "f.txt", {10, 1, {"A10"}});
         edit(t.b(), "f.txt", {15, 1, {"B15"}});
       },
       "f.txt", "bob (other lines)", Team::Truth{false, false}},
      {"B on a commit A cannot fetch",
       [&](Team& t) {
         test::GitRepo elsewhere("elsewhere");
         t.b().git({"remote", "add", "elsewhere", elsewhere.path()});
         edit(t.b(), "f.txt", {1, 0, {"top"}});
         t.b().commit_all("elsewhere");
         t.b().git({"push", "-q", "elsewhere", "HEAD:refs/heads/side"});
         t.b().git({"fetch", "-q", "elsewhere"});
         t.b().git({"branch", "-q", "-u", "elsewhere/side"});
         edit(t.a(), "f.txt", {10, 1, {"A10"}});
         edit(t.b(), "f.txt", {11, 1, {"B11"}});
       },
       "f.txt", "bob (on a commit you don't have)", std::nullopt},
      {"the same change on another commit",
       [&](Team& t) {
         three_on_top(t.b());
         edit(t.a(), "f.txt", {5, 1, {"the same"}});
         edit(t.b(), "f.txt", {8, 1, {"the same"}});
       },
       "f.txt", "bob (same change as yours)", Team::Truth{false, false}},
      {"renamed in B's commit",
       [&](Team& t) {
         Team::push(t.b(), [&] { t.b().git({"mv", "f.txt", "h.txt"}); });
         edit(t.a(), "f.txt", {5, 1, {"A5"}});
         edit(t.b(), "h.txt", {6, 1, {"B6"}});
       },
       "f.txt", "bob as h.txt (same lines 5\u20136)", Team::Truth{false, true}},
      {"renamed in A's commit",
       [&](Team& t) {
         Team::push(t.a(), [&] { t.a().git({"mv", "f.txt", "h.txt"}); });
         edit(t.a(), "h.txt", {5, 1, {"A5"}});
         edit(t.b(), "f.txt", {6, 1, {"B6"}});
       },
       "h.txt", "bob as f.txt (same lines 5\u20136)", Team::Truth{false, true}},
      {"only in B's commits not pushed yet",
       [&](Team& t) {
         edit(t.b(), "g.txt", {3, 1, {"B3"}});
         t.b().commit_all("not pushed");
         edit(t.a(), "g.txt", {3, 1, {"A3"}});
       },
       "g.txt", "bob, in commits not pushed yet (same lines 3)", Team::Truth{false, true}},
      {"only in A's commits not pushed yet",
       [&](Team& t) {
         edit(t.a(), "g.txt", {3, 1, {"A3"}});
         t.a().commit_all("not pushed");
         edit(t.b(), "g.txt", {4, 1, {"B4"}});
       },
       "g.txt", "bob (same lines 3\u20134)", Team::Truth{false, true}},
      // B's commit rewrote lines 5-15: A's change there conflicts with that commit, not with
      // B's change further up, which is not widened over the rewritten lines.
      {"B's commit rewrote the lines around A's change",
       [&](Team& t) {
         rewrite_5_to_15(t.b());
         edit(t.a(), "f.txt", {14, 1, {"A14"}});
         edit(t.b(), "f.txt", {6, 1, {"B6"}});
       },
       "f.txt", "bob (other lines)", Team::Truth{true, false}},
      {"both change a line B's commit rewrote",
       [&](Team& t) {
         rewrite_5_to_15(t.b());
         edit(t.a(), "f.txt", {6, 1, {"A6"}});
         edit(t.b(), "f.txt", {6, 1, {"B6"}});
       },
       "f.txt", "bob (same lines 6, versions differ there)", std::nullopt},
  };
  for (const OtherCommitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    c.work(team);
    const Snapshot mine = look(team.a());
    const Snapshot theirs = look(team.b());
    Config config;
    config.repo_path = team.a().path();
    VersionMemory memory;
    const CycleStatus status =
        grade_answer(config, mine, nlohmann::json::array({report_of(theirs)}), memory);
    ASSERT_EQ(status.overlaps.size(), 1u);
    EXPECT_EQ(status.overlaps[0].path, c.path);
    EXPECT_EQ(teammate_grades(status.overlaps[0]), c.expected);
    if (c.truth) {
      const Team::Truth truth = team.merge(theirs.reference);
      EXPECT_EQ(truth.upstream_conflict, c.truth->upstream_conflict);
      // Past a conflict with B's commits, what the second merge says means little.
      if (!truth.upstream_conflict) {
        EXPECT_EQ(truth.conflict, c.truth->conflict);
        EXPECT_EQ(truth.conflict, status.overlaps[0].grade() == Grade::kSameLines);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
