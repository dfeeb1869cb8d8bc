/*
 * Drives WorkingCopyProbe against a real git repository on disk and compares its looks with a
 * fresh answer from look_with_lines. The probe's git_runs() counter is the second measure: it
 * tells whether an answer took a new git run or reused the earlier one. The fixture owns the
 * repository and a simulated clock, which look() moves on before it calls the probe. A table
 * covers the kinds of change; separate tests cover changed ignore rules, the forced run and lost
 * watches.
 */
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "dirty-files.h"
#include "git-repo.h"
#include "look.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Given to both the probe and from_git(), so the two sides of a comparison leave out the same
// files.
constexpr const char* kIgnore = "secret, *.pem";

// A working copy with an ignored build folder, an ignored file kind and a privacy folder.
class WatchedRepo : public ::testing::Test {
 public:
  // Public because the steps in kCases are plain lambdas that get the fixture by reference and
  // cannot reach its protected members.
  fs::path at(const std::string& relative) const { return fs::path(repo_.path()) / relative; }

 protected:
  WatchedRepo() {
    repo_.git({"remote", "add", "origin", "git@example.com:o/n.git"});
    repo_.write(".gitignore", "build/\n*.o\n");
    repo_.write("a.txt", "1");
    repo_.write("src/b.txt", "1");
    repo_.write("src/deep/c.txt", "1");
    repo_.commit_all();
    repo_.write("build/out/obj.bin", "x");
    // Written after the commit, so it is untracked; .gitignore does not name it, and only kIgnore
    // keeps it out.
    repo_.write("secret/key.txt", "x");
  }

  // What git says now, the line ranges of the changed files included.
  Snapshot from_git() const {
    std::string key;
    return look_with_lines(repo_.path(), ignore_patterns(kIgnore), key);
  }

  // One look 20 s after the previous one: well inside the forced-run interval.
  const Snapshot& look(WorkingCopyProbe& probe) {
    // Only this value moves, so no test waits in real time: the first look is at 20 s, the second
    // at 40 s.
    now_ += 20s;
    return probe.look(repo_.path(), kIgnore, now_);
  }

  test::GitRepo repo_;
  WorkingCopyProbe::Clock::time_point now_{};
};

using Step = std::function<void(WatchedRepo&, const test::GitRepo&)>;

struct ChangeCase {
  const char* name;
  Step change;
  // Whether the look right after the change must raise git_runs() from 1 to 2.
  bool runs_git;
  Step before = nullptr;  // done before watching starts
};

class WatchCases : public WatchedRepo, public ::testing::WithParamInterface<ChangeCase> {};

// After each change the watched look gives exactly what git gives; git ran only when it had to.
TEST_P(WatchCases, NextLookMatchesGitEveryCycle) {
  std::vector<std::string> logged;
  // Has to come before the first look, or its writes would count as the change under test.
  if (GetParam().before) GetParam().before(*this, repo_);
  WorkingCopyProbe probe(make_platform_watcher, [&](const std::string& l) { logged.push_back(l); });
  look(probe);
  ASSERT_TRUE(probe.watching());
  EXPECT_EQ(look(probe), from_git()) << "quiet look";
  // An assert, because the counts below build on this single run.
  ASSERT_EQ(probe.git_runs(), 1u) << "nothing changed, yet git ran";

  GetParam().change(*this, repo_);
  EXPECT_EQ(look(probe), from_git());
  EXPECT_EQ(probe.git_runs(), GetParam().runs_git ? 2u : 1u);
  // The next change after it is seen too (new folders are watched, nothing is left queued).
  const std::size_t runs = probe.git_runs();
  // Counted from runs, as the cases stand at 1 or 2 here. After FolderMovedAway this write also
  // has to make src/deep again.
  repo_.write("src/deep/c.txt", "after");
  EXPECT_EQ(look(probe), from_git());
  EXPECT_EQ(probe.git_runs(), runs + 1);
  EXPECT_EQ(look(probe), from_git());
  EXPECT_EQ(probe.git_runs(), runs + 1);
  EXPECT_TRUE(logged.empty());
}

const ChangeCase kCases[] = {
    {"TrackedFileChanged", [](auto&, auto& r) { r.write("src/b.txt", "2"); }, true},
    {"NewUntrackedFile", [](auto&, auto& r) { r.write("new.txt", "n"); }, true},
    {"NewFileInNewFolders", [](auto&, auto& r) { r.write("n1/n2/new.txt", "n"); }, true},
    {"DeletedFile", [](auto& t, auto&) { fs::remove(t.at("src/b.txt")); }, true},
    {"FolderMovedAway", [](auto& t, auto&) { fs::rename(t.at("src/deep"), t.at("moved")); }, true},
    {"GitAdd",
     [](auto&, auto& r) {
       // staged.txt is already there, so only the index changes and no working file does.
       r.git({"add", "staged.txt"});
     },
     true, [](auto&, auto& r) { r.write("staged.txt", "s"); }},
    {"Commit",
     [](auto&, auto& r) {
       // a.txt keeps its content and merely stops being a changed file, which only git's own data
       // shows.
       r.git({"commit", "-q", "-am", "second"});
     },
     true, [](auto&, auto& r) { r.write("a.txt", "2"); }},
    {"BranchSwitch",
     [](auto&, auto& r) {
       r.git({"checkout", "-q", "-b", "topic"});
     },
     true},
    {"RemoteChanged",
     [](auto&, auto& r) {
       r.git({"remote", "set-url", "origin", "git@example.com:o/m.git"});
     },
     true},
    {"RemoteTrackingRefOnly",
     [](auto&, auto& r) {
       // Writes under .git like the cases above, yet must not cost a run, as the look's result
       // stays the same.
       r.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
     },
     false},
    {"OnlyInIgnoredFolder",
     [](auto&, auto& r) {
       r.write("build/out/obj.bin", "y");
       r.write("build/new/more.bin", "y");
     },
     false},
    {"IgnoredFileBesideSources", [](auto&, auto& r) { r.write("src/x.o", "o"); }, false},
    {"NewIgnoredFolder", [](auto&, auto& r) { r.write("src/build/x.bin", "o"); }, false},
    {"OnlyInPrivacyFolder", [](auto&, auto& r) { r.write("secret/more/k.txt", "k"); }, false},
    {"PrivacyPatternFile", [](auto&, auto& r) { r.write("src/id.pem", "k"); }, false},
    {"IgnoreRulesChanged",
     [](auto&, auto& r) { r.write(".gitignore", "*.o\n"); },  // build/ shows up as untracked
     true},
};

// gtest needs these names to be unique and made of letters, digits or underscores, so a new case
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Changes, WatchCases, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WatchedRepo, FolderNoLongerIgnoredIsWatchedAfterTheRulesChange) {
  WorkingCopyProbe probe;
  look(probe);
  repo_.write(".gitignore", "*.o\n");
  EXPECT_EQ(look(probe), from_git());
  const std::size_t runs = probe.git_runs();
  // build was ignored when watching began, so these writes are noticed only if the rule change
  // brought it under watch. Both fall into one look and cost one run.
  repo_.write("build/out/obj.bin", "changed");
  repo_.write("build/out/new.bin", "new");
  EXPECT_EQ(look(probe), from_git());
  EXPECT_EQ(probe.git_runs(), runs + 1);
}

TEST_F(WatchedRepo, GitRunsAtLeastEveryFiveMinutes) {
  WorkingCopyProbe probe;
  look(probe);
  // look() adds the missing 20 s, so the gap is exactly kGitAtLeastEvery and reaching the limit
  // must already force a run.
  now_ += kGitAtLeastEvery - 20s;
  look(probe);
  EXPECT_EQ(probe.git_runs(), 2u);
}

// Watches that cannot all be had, or a repository moved away: git every cycle, said once.
TEST_F(WatchedRepo, WithoutWatchesGitRunsEveryCycleAndTheLogSaysSoOnce) {
  std::vector<std::string> logged;
  const auto log = [&](const std::string& l) { logged.push_back(l); };
  const WatcherFactory limited = [](const WatchOptions& o) {
    WatchOptions few = o;
    few.max_watches = 3;
    return make_platform_watcher(few);
  };
  WorkingCopyProbe probe(limited, log);
  for (int i = 0; i < 3; ++i) {
    // The committed content is "1", so the file is changed, clean, then changed again; a stale
    // answer would fail in the second and third rounds.
    repo_.write("a.txt", std::to_string(i));
    EXPECT_EQ(look(probe), from_git());
  }
  EXPECT_FALSE(probe.watching());
  EXPECT_EQ(probe.git_runs(), 3u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("limit on watches"), std::string::npos) << logged[0];
}

TEST_F(WatchedRepo, RepositoryMovedAwayFallsBackToGitEveryCycle) {
  std::vector<std::string> logged;
  WorkingCopyProbe probe(make_platform_watcher, [&](const std::string& l) { logged.push_back(l); });
  look(probe);
  const fs::path away = fs::path(repo_.path()).parent_path() / "elsewhere";
  fs::rename(repo_.path(), away);
  // The path is gone by now, so both sides must agree on what a missing folder gives.
  EXPECT_EQ(look(probe), from_git());
  EXPECT_EQ(look(probe), from_git());
  EXPECT_EQ(probe.git_runs(), 3u);
  EXPECT_EQ(logged.size(), 1u);
  // Puts the folder back where repo_ expects it before the fixture is torn down.
  fs::rename(away, repo_.path());
}

}  // namespace
}  // namespace tarnwick
