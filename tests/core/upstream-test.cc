// The upstream check against a bare remote in a temporary folder: a conflicting push, a clean
// push, fetches that fail; and that the user's working copy is left as it was.
#include "upstream.h"

#include <filesystem>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "git.h"
#include "support.h"
#include "watch.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string numbered(int count, int changed = 0, const std::string& as = "") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i == changed ? as : "line " + std::to_string(i)) + "\n";
  return text;
}

std::size_t files_under(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++n;
  return n;
}

// A bare remote, the user's clone (main following origin/main) and a teammate's clone.
class Remote {
 public:
  // The order matters: my first push creates main on the remote and -u makes it my upstream. The
  // teammate's clone, still without commits, is then reset to that commit, so both share a history
  // and its later pushes are fast-forwards.
  Remote() {
    EXPECT_EQ(test::run_status({"git", "init", "-q", "--bare", "-b", "main", remote()}, "/"), 0);
    for (const test::GitRepo* repo : {&mine_, &theirs_})
      repo->git({"remote", "add", "origin", remote()});
    mine_.write("f.c", numbered(20));
    mine_.write("g.c", "g\n");
    mine_.commit_all("start");
    mine_.git({"push", "-q", "-u", "origin", "main"});
    theirs_.git({"fetch", "-q", "origin"});
    theirs_.git({"reset", "-q", "--hard", "origin/main"});
    // Set after the repository's own default name, so that reports show the teammate's commits as
    // bob's.
    theirs_.git({"config", "user.name", "bob"});
  }
  std::string remote() const { return (dir_.path() / "remote.git").string(); }
  const test::GitRepo& mine() const { return mine_; }

  // Adds one commit to the remote. My clone does not know of it until something fetches.
  void push_change(const std::string& path, const std::string& text, const std::string& subject) {
    theirs_.write(path, text);
    theirs_.commit_all(subject);
    theirs_.git({"push", "-q", "origin", "main"});
  }

 private:
  test::TempDir dir_;
  test::GitRepo mine_{"mine"};
  test::GitRepo theirs_{"theirs"};
};

TEST(Upstream, AConflictingPushIsFoundWithoutTouchingTheWorkingCopy) {
  Remote remote;
  remote.push_change("f.c", numbered(20, 2, "bob's line 2"), "Fix the parser");
  remote.push_change("g.c", "g by bob\n", "Tidy g");
  const test::GitRepo& mine = remote.mine();
  mine.write("f.c", numbered(20, 2, "my line 2"));
  mine.write("new.txt", "untracked\n");
  mine.git({"add", "new.txt"});
  // The staged text and the file now differ, so a check that staged the working copy in the real
  // index would change this entry.
  mine.write("new.txt", "untracked, changed since added\n");

  const fs::path dot_git = fs::path(mine.path()) / ".git";
  const std::string status_before = git(mine.path(), {"status", "--porcelain=v2", "--branch"});
  // With --debug the cached file times and sizes are printed too, so even a refresh that changes
  // no entry would show.
  const std::string index_before = git(mine.path(), {"ls-files", "-s", "--debug"});
  // The fetch itself adds files here: two pushes bring a blob, a tree and a commit each, six
  // objects in all, within the margin of eight allowed below.
  const std::size_t objects_before = files_under(dot_git / "objects");
  auto watcher = make_platform_watcher({mine.path(), {}, 0, {}});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // The watcher is made after the test's own writes and must be quiet before the check, so a later
  // verdict can be put down to check_upstream.
  ASSERT_EQ(watcher.value()->take_changes(), WatchVerdict::kQuiet);

  const UpstreamReport report = check_upstream(mine.path());
  // Nothing of this made the watcher start a look.
  EXPECT_EQ(watcher.value()->take_changes(), WatchVerdict::kQuiet);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.upstream, "origin/main");
  EXPECT_EQ(report.conflicts, std::vector<std::string>{"f.c"});
  // g.c is not among my changes: its commit is not listed.
  EXPECT_EQ(report.commits, (std::vector<UpstreamCommit>{{"bob", "Fix the parser", {"f.c"}}}));
  EXPECT_EQ(upstream_conflict_message(report),
            "origin/main has 1 commit that would conflict with your changes in f.c (bob: Fix the "
            "parser)");
  EXPECT_EQ(upstream_menu_lines(report),
            std::vector<std::string>{upstream_conflict_message(report)});

  // The index, the files and HEAD are as they were; only what the fetch brings is new.
  EXPECT_EQ(git(mine.path(), {"ls-files", "-s", "--debug"}), index_before);
  std::string status_after = git(mine.path(), {"status", "--porcelain=v2", "--branch"});
  // No commits ahead and two behind: the fetch did move origin/main, and both pushes count here,
  // including the one to g.c that the report leaves out.
  EXPECT_NE(status_after.find("# branch.ab +0 -2"), std::string::npos) << status_after;
  EXPECT_EQ(test::read_file(fs::path(mine.path()) / "f.c"), numbered(20, 2, "my line 2"));
  // A plain git fetch writes this file, so its absence shows that the check fetches without
  // leaving one behind.
  EXPECT_FALSE(fs::exists(dot_git / "FETCH_HEAD"));
  // The working copy's commit and the merge's trees went to a folder of their own.
  EXPECT_LE(files_under(dot_git / "objects"), objects_before + 8);
  // Lists objects that no reference or index entry reaches, with reflogs not counted as
  // references. Empty output means the check left no stray objects; the staged new.txt is reached
  // through the index.
  EXPECT_EQ(git(mine.path(), {"fsck", "--unreachable", "--no-reflogs"}), "");
}

TEST(Upstream, ACleanPushListsItsCommitsAndNoConflict) {
  Remote remote;
  remote.push_change("f.c", numbered(20, 15, "bob's line 15"), "Tidy the end");
  remote.mine().write("f.c", numbered(20, 2, "my line 2"));
  const UpstreamReport report = check_upstream(remote.mine().path());
  EXPECT_EQ(report.failure, "");
  EXPECT_TRUE(report.conflicts.empty());
  EXPECT_EQ(report.commits, (std::vector<UpstreamCommit>{{"bob", "Tidy the end", {"f.c"}}}));
  EXPECT_EQ(upstream_conflict_message(report), "");
  EXPECT_EQ(upstream_menu_lines(report),
            std::vector<std::string>{"origin/main: bob: Tidy the end (f.c)"});

  // Once merged, nothing upstream is new.
  remote.mine().git({"stash", "-q"});
  // A fast-forward refuses to overwrite a changed f.c, so my change is stashed around it. After
  // the pop f.c differs from HEAD again, but HEAD is level with origin/main, so no commits are
  // left to list.
  remote.mine().git({"merge", "-q", "--ff-only", "origin/main"});
  remote.mine().git({"stash", "pop", "-q"});
  EXPECT_EQ(check_upstream(remote.mine().path()), (UpstreamReport{"origin/main", "", {}, {}}));
}

TEST(Upstream, FailuresSayWhyInOneLine) {
  Remote remote;
  const test::GitRepo& mine = remote.mine();
  mine.git({"remote", "set-url", "origin", remote.remote() + "-gone"});
  UpstreamReport report = check_upstream(mine.path());
  // The brackets hold a reason that depends on git's own wording and the path, so just the
  // beginning is compared.
  EXPECT_TRUE(report.failure.starts_with("origin cannot be reached (")) << report.failure;
  EXPECT_EQ(upstream_menu_lines(report), std::vector<std::string>{"Upstream: " + report.failure});

  // A server that wants a key the user has not unlocked: no prompt, a reason.
  test::TempDir bin;
  test::write_file(bin.path() / "ssh",
                   "#!/bin/sh\necho 'git@host: Permission denied (publickey).' >&2\nexit 255\n");
  fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
  // Git runs this script in place of ssh, so the host in the address is not contacted. The setting
  // lasts until the test ends.
  test::ScopedEnv ssh("GIT_SSH_COMMAND", (bin.path() / "ssh").string());
  mine.git({"remote", "set-url", "origin", "ssh://git@host.invalid/repo.git"});
  EXPECT_EQ(check_upstream(mine.path()).failure, "authentication needed for origin");

  // origin still has the failing ssh address, so this answer and the next show that a missing
  // upstream or branch is reported ahead of a fetch failure.
  mine.git({"checkout", "-q", "-b", "topic"});
  EXPECT_EQ(check_upstream(mine.path()).failure, "topic has no upstream branch");
  mine.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(check_upstream(mine.path()).failure, "HEAD is not on a branch");
}

TEST(Upstream, AStopEndsAHangingFetchAtOnce) {
  Remote remote;
  test::TempDir bin;
  // The script sleeps for 10 s, twice the limit checked below, so a check that ignored the stop
  // would fail the test.
  test::write_file(bin.path() / "ssh", "#!/bin/sh\nexec sleep 10\n");
  fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
  test::ScopedEnv ssh("GIT_SSH_COMMAND", (bin.path() / "ssh").string());
  remote.mine().git({"remote", "set-url", "origin", "ssh://git@host.invalid/repo.git"});
  std::stop_source stop;
  std::jthread stopper([&] {
    // Gives the fetch time to start, so that the stop arrives while it is hanging.
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const UpstreamReport report = check_upstream(remote.mine().path(), stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(report.conflicts.empty());
}

TEST(Upstream, FetchFailuresAreToldApart) {
  // Refused credentials, an unknown host key and a 403 share one message. For an unreachable host
  // the reason is cut from git's text: the "ssh: " prefix and the later "fatal:" line go. Empty
  // text leaves out the brackets as well.
  const std::pair<const char*, const char*> cases[] = {
      {"fatal: could not read Username for 'https://h': terminal prompts disabled",
       "authentication needed for origin"},
      {"remote: HTTP Basic: Access denied\nfatal: Authentication failed for 'https://h/'",
       "authentication needed for origin"},
      {"Host key verification failed.\nfatal: Could not read from remote repository.",
       "authentication needed for origin"},
      {"fatal: unable to access 'https://h/': The requested URL returned error: 403",
       "authentication needed for origin"},
      {"ssh: Could not resolve hostname h: Name or service not known\nfatal: Could not read",
       "origin cannot be reached (Could not resolve hostname h: Name or service not known)"},
      {"", "origin cannot be reached"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(fetch_failure("origin", err), text) << err;
}

}  // namespace
}  // namespace tarnwick
