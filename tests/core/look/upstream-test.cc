// The upstream check against a bare remote in a temporary folder: a conflicting push, a clean
// push, fetches that fail; and that the user's working copy is left as it was.
#include "upstream.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "git-repo.h"
#include "git.h"
#include "status-text.h"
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

// Folders are not counted, because git makes a subfolder for loose objects whenever a new prefix
// appears.
std::size_t files_under(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++n;
  return n;
}

// A bare remote, the user's clone (main following origin/main) and a teammate's clone.
class Remote {
 public:
  // The order matters: the bare repository must exist before the first push, and that push must be
  // done before the teammate's side can fetch. Both sides then share the commit "start", which
  // later merges use as their base.
  Remote() {
    EXPECT_EQ(test::run_status({"git", "init", "-q", "--bare", "-b", "main", remote()}, "/"), 0);
    for (const test::GitRepo* repo : {&mine_, &theirs_})
      repo->git({"remote", "add", "origin", remote()});
    mine_.write("f.c", numbered(20));
    mine_.write("g.c", "g\n");
    mine_.commit_all("start");
    // -u records origin/main as the upstream of main, the setting check_upstream depends on.
    mine_.git({"push", "-q", "-u", "origin", "main"});
    theirs_.git({"fetch", "-q", "origin"});
    // This repository has no commit of its own yet; the reset puts its main on the shared commit,
    // so later pushes are fast-forwards.
    theirs_.git({"reset", "-q", "--hard", "origin/main"});
    // The commits made from here on carry this author, which the reports are expected to show.
    theirs_.git({"config", "user.name", "bob"});
  }
  std::string remote() const { return (dir_.path() / "remote.git").string(); }
  const test::GitRepo& mine() const { return mine_; }
  const test::GitRepo& theirs() const { return theirs_; }

  // Changes only the teammate's side and the bare remote. The user's clone learns of the commit
  // when something fetches, which the tests leave to check_upstream. The push is not forced, so
  // the teammate's main must contain the remote's tip.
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
  // The index now holds one version of the file and the folder another, so a check that staged the
  // working copy in the user's own index would replace the first.
  mine.write("new.txt", "untracked, changed since added\n");

  const fs::path dot_git = fs::path(mine.path()) / ".git";
  const std::string status_before = git(mine.path(), {"status", "--porcelain=v2", "--branch"});
  // --debug adds the time stamps and sizes stored in the index, so a mere refresh would show up as
  // well as a changed entry.
  const std::string index_before = git(mine.path(), {"ls-files", "-s", "--debug"});
  // Two pushed commits bring a commit, a tree and a blob each, six objects, which fits in the
  // margin of 8 allowed below.
  const std::size_t objects_before = files_under(dot_git / "objects");
  auto watcher = make_platform_watcher({mine.path(), {}, 0, {}});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // The watcher has to be quiet before the check, or a change seen afterwards could come from the
  // setup above.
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
  // None ahead and two behind: the fetch moved origin/main by both pushed commits, including the
  // one not listed in the report, while main stayed where it was.
  EXPECT_NE(status_after.find("# branch.ab +0 -2"), std::string::npos) << status_after;
  EXPECT_EQ(test::read_file(fs::path(mine.path()) / "f.c"), numbered(20, 2, "my line 2"));
  // A plain git fetch writes this file, so its absence shows that the check's fetch leaves even
  // that alone.
  EXPECT_FALSE(fs::exists(dot_git / "FETCH_HEAD"));
  // The working copy's commit and the merge's trees went to a folder of their own.
  EXPECT_LE(files_under(dot_git / "objects"), objects_before + 8);
  // fsck would list any object that no branch or index entry reaches, such as a temporary commit
  // left behind; --no-reflogs keeps the reflogs from hiding one.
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
  // The merge would refuse to overwrite the changed f.c, hence the stash around it. Afterwards the
  // user's change is back, but origin/main is already part of HEAD.
  remote.mine().git({"merge", "-q", "--ff-only", "origin/main"});
  remote.mine().git({"stash", "pop", "-q"});
  EXPECT_EQ(check_upstream(remote.mine().path()), (UpstreamReport{"origin/main", "", {}, {}, {}}));
}

TEST(Upstream, FailuresSayWhyInOneLine) {
  Remote remote;
  const test::GitRepo& mine = remote.mine();
  mine.git({"remote", "set-url", "origin", remote.remote() + "-gone"});
  UpstreamReport report = check_upstream(mine.path());
  // The text in the brackets comes from git and may vary, so only the start is compared.
  EXPECT_TRUE(report.failure.starts_with("origin cannot be reached (")) << report.failure;
  EXPECT_EQ(upstream_menu_lines(report), std::vector<std::string>{"Upstream: " + report.failure});

  // A server that wants a key the user has not unlocked: no prompt, a reason.
  test::TempDir bin;
  test::write_file(bin.path() / "ssh",
                   "#!/bin/sh\necho 'git@host: Permission denied (publickey).' >&2\nexit 255\n");
  fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
  // git runs this command in place of ssh, so no network or key is needed. Status 255 is what ssh
  // itself returns for its own errors.
  test::ScopedEnv ssh("GIT_SSH_COMMAND", (bin.path() / "ssh").string());
  mine.git({"remote", "set-url", "origin", "ssh://git@host.invalid/repo.git"});
  EXPECT_EQ(check_upstream(mine.path()).failure, "authentication needed for origin");

  mine.git({"checkout", "-q", "-b", "topic"});
  // The remote still refuses the key here, yet the branch is what gets reported, so a missing
  // upstream takes precedence over a fetch that would fail.
  EXPECT_EQ(check_upstream(mine.path()).failure, "topic has no upstream branch");
  mine.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(check_upstream(mine.path()).failure, "HEAD is not on a branch");
}

TEST(Upstream, AStopEndsAHangingFetchAtOnce) {
  Remote remote;
  test::TempDir bin;
  // A server that never answers: without a stop the fetch would hang for the full 10 s.
  test::write_file(bin.path() / "ssh", "#!/bin/sh\nexec sleep 10\n");
  fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
  test::ScopedEnv ssh("GIT_SSH_COMMAND", (bin.path() / "ssh").string());
  remote.mine().git({"remote", "set-url", "origin", "ssh://git@host.invalid/repo.git"});
  std::stop_source stop;
  std::jthread stopper([&] {
    // Gives the fetch time to start, so that the stop meets it while it hangs. The limit of 5 s
    // below is half of the script's sleep.
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const UpstreamReport report = check_upstream(remote.mine().path(), stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(report.conflicts.empty());
}

TEST(Upstream, FetchFailuresAreToldApart) {
  // A message that points to credentials, an unknown host key or a 403 counts as an authentication
  // problem, even when a general line such as "Could not read from remote repository" follows.
  // Otherwise the first line is the reason, without its "ssh: " prefix, and an empty message
  // leaves out the brackets.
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

// An executable shell script.
fs::path script(const fs::path& path, const std::string& body) {
  // The path is returned so that a script can be made and named in one expression. Without the
  // owner's execute right git could not run it.
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::set<std::string> unfinished_packs(const std::string& repo) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(repo) / ".git/objects/pack")) {
    // git writes an arriving pack under a name starting with "tmp_" and renames it when it is
    // complete, so such a name is either a fetch at work or the remains of one.
    if (e.path().filename().string().starts_with("tmp_")) names.insert(e.path().filename());
  }
  return names;
}

TEST(Upstream, NamesThatGitWouldReadAsOptionsAreNotFetched) {
  const struct {
    const char* name;
    bool as_remote;  // the remote's name, else the upstream branch's
  } cases[] = {{"branch", false}, {"remote", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote remote;
    test::TempDir bin;
    const fs::path ran = bin.path() / "ran";
    // As a bare argument of git fetch this name would be read as the option that chooses the
    // program to run, and the script would then leave its mark.
    const std::string option =
        "--upload-pack=" +
        script(bin.path() / "pwn", "touch '" + ran.string() + "'\nexit 1\n").string();
    const test::GitRepo& mine = remote.mine();
    if (c.as_remote) {
      // Set through config because git remote add would take the name for an option. In a config
      // key the middle part runs from the first dot to the last, so the dots in the path do no
      // harm.
      mine.git({"config", "remote." + option + ".url", remote.remote()});
      mine.git({"config", "remote." + option + ".fetch", "+refs/heads/*:refs/remotes/x/*"});
      mine.git({"config", "branch.main.remote", option});
    } else {
      // Here the remote is an ordinary one and the odd name belongs to the branch to be fetched.
      mine.git({"config", "branch.main.merge", "refs/heads/" + option});
    }
    const UpstreamReport report = check_upstream(mine.path());
    // Both cases give the same sentence, and the missing mark below shows that the refusal came
    // before git could act on the name.
    EXPECT_EQ(report.failure, "not fetched: the upstream's name " + option + " starts with \"-\"");
    EXPECT_FALSE(fs::exists(ran));
  }
}

// The fake ssh records what it was given and where it ran, and refuses the key.
TEST(Upstream, TheUsersOwnSshCommandIsKeptInBatchModeWithoutATerminal) {
  // GIT_SSH names a program only, without arguments, so this source has no key option to carry.
  const struct {
    const char* source;
    bool with_key;  // the user's command carries "-i mykey"
  } cases[] = {{"GIT_SSH_COMMAND", true}, {"core.sshCommand", true}, {"GIT_SSH", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Remote remote;
    const test::GitRepo& mine = remote.mine();
    test::TempDir bin;
    const fs::path log = bin.path() / "log";
    // The first line of the log is the arguments, the second the session number from field 6 of
    // the stat file. Splitting at blanks works because the script's name has none.
    const std::string ssh =
        script(bin.path() / "ssh", "echo \"$*\" > '" + log.string() +
                                       "'\ncut -d' ' -f6 /proc/$$/stat >> '" + log.string() +
                                       "'\necho 'git@host: Permission denied (publickey).' "
                                       ">&2\nexit 255\n")
            .string();
    const std::string command = ssh + (c.with_key ? " -i mykey" : "");
    // Set only for the two sources that are environment variables, and gone at the end of the
    // round, so the next case does not inherit it.
    std::optional<test::ScopedEnv> env;
    const std::string source = c.source;
    if (source == "core.sshCommand") {
      mine.git({"config", "core.sshCommand", command});
    } else {
      env.emplace(c.source, command);
    }
    mine.git({"remote", "set-url", "origin", "ssh://git@host.invalid/repo.git"});
    EXPECT_EQ(check_upstream(mine.path()).failure, "authentication needed for origin");
    const std::string seen = test::read_file(log);
    const std::string args = seen.substr(0, seen.find('\n'));
    // In batch mode ssh fails where it would otherwise ask for a passphrase or a password.
    EXPECT_NE(args.find("-o BatchMode=yes"), std::string::npos) << args;
    // The user's own arguments come first and the added ones after them.
    EXPECT_EQ(args.starts_with("-i mykey "), c.with_key) << args;
    // Its session is not this program's: no terminal of ours to ask on.
    EXPECT_NE(seen.substr(seen.find('\n') + 1), std::to_string(::getsid(0)) + "\n");
  }
}

// The teammate pushes data, which the stand-in for upload-pack sends only the start of: the
// fetch is cut by its time-out or by a stop.
TEST(Upstream, AFetchCutShortLeavesNothingBehindAndSaysWhy) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "time-out");
    Remote remote;
    // The fixed seed gives the same bytes in every run, and random bytes hardly compress, so the
    // pack stays near 2 MiB.
    std::mt19937 random(7);
    std::string data(2 * 1024 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(random());
    remote.push_change("data.bin", data, "Add data");
    const test::GitRepo& mine = remote.mine();
    test::TempDir bin;
    mine.git({"config", "fetch.unpackLimit", "1"});  // a pack file, as for any large fetch
    // Passes on at most 73 * 4096 = 299,008 bytes and then sleeps with the connection open, so the
    // fetch has an unfinished pack on disk and waits for the rest.
    mine.git(
        {"config", "remote.origin.uploadpack",
         script(bin.path() / "upload-pack",
                "git upload-pack \"$@\" | { dd bs=4096 count=73 2>/dev/null; exec sleep 30; }\n")
             .string()});
    const fs::path pack = fs::path(mine.path()) / ".git/objects/pack";
    // It was there before the fetch, so it is not the check's to delete, even though its name
    // looks the same.
    test::write_file(pack / "tmp_pack_before", "a fetch of the user's, killed long ago");

    std::stop_source stop;
    std::ofstream foreign;
    std::jthread stopper;
    if (by_stop) {
      stopper = std::jthread([&] {
        // Two names mean that the fetch's own pack has appeared beside the old one, so the stop
        // comes in the middle of the transfer.
        for (int i = 0; i < 1000 && unfinished_packs(mine.path()).size() < 2; ++i)
          std::this_thread::sleep_for(10ms);
        // A fetch of the user's own starts meanwhile.
        foreign.open(pack / "tmp_pack_users");
        stop.request_stop();
      });
    }
    // The 3 s are the limit for the fetch and come back in the message about its size.
    const UpstreamReport report = check_upstream(mine.path(), stop.get_token(), 3s);
    // Assigning an empty thread joins the old one, so the user's file has certainly been created
    // before the names are compared.
    stopper = {};
    if (by_stop) {
      EXPECT_EQ(unfinished_packs(mine.path()),
                (std::set<std::string>{"tmp_pack_before", "tmp_pack_users"}));
    } else {
      // With a time-out there is no second fetch, and only the old file may remain.
      EXPECT_EQ(unfinished_packs(mine.path()), std::set<std::string>{"tmp_pack_before"});
      EXPECT_TRUE(report.failure.starts_with("origin/main is too large to fetch within 3 s ("))
          << report.failure;
      // The amount that arrived differs from run to run, so just its unit is checked.
      EXPECT_NE(report.failure.find("kB had arrived)"), std::string::npos) << report.failure;
    }
  }
}

// The user's clean filter, post-index-change hook and file system monitor each leave a mark
// when they run.
TEST(Upstream, TheWorkingCopyIsReadWithoutFiltersHooksOrMonitorAndLargeUntrackedFilesLeftOut) {
  Remote remote;
  remote.push_change("f.c", numbered(20, 2, "bob's line 2"), "Fix the parser");
  remote.push_change("g.c", "g by bob\n", "Tidy g");
  // bob's link points to g.c and the user's untracked one to f.c, so both sides add the same name
  // with different content.
  fs::create_symlink("g.c", fs::path(remote.theirs().path()) / "link");
  remote.theirs().commit_all("Add a link");
  remote.theirs().git({"push", "-q", "origin", "main"});
  const test::GitRepo& mine = remote.mine();
  mine.write("f.c", numbered(20, 2, "my line 2"));
  // Deleted here and changed upstream, which git reports as a conflict too.
  fs::remove(fs::path(mine.path()) / "g.c");
  fs::create_symlink("f.c", fs::path(mine.path()) / "link");
  mine.write("small.txt", "untracked\n");
  std::ofstream(fs::path(mine.path()) / "big.bin").close();
  // One byte over the limit, made by resizing, so no data has to be written.
  fs::resize_file(fs::path(mine.path()) / "big.bin", kLargestUntracked + 1);

  test::TempDir bin;
  const fs::path marks = bin.path() / "marks";
  // Each script notes its own path, so the message of the last check names the ones that ran. They
  // are installed after the files are set up, and nothing but git config runs in this repository
  // before the check.
  const std::string mark = "echo \"$0\" >> '" + marks.string() + "'\n";
  mine.git({"config", "filter.spy.clean", script(bin.path() / "clean", mark + "cat\n").string()});
  // This file applies the filter to every path without adding a .gitattributes file that would
  // itself count as a change.
  test::write_file(fs::path(mine.path()) / ".git/info/attributes", "* filter=spy\n");
  script(fs::path(mine.path()) / ".git/hooks/post-index-change", mark);
  mine.git(
      {"config", "core.fsmonitor", script(bin.path() / "fsmonitor", mark + "exit 1\n").string()});

  const UpstreamReport report = check_upstream(mine.path());
  EXPECT_EQ(report.failure, "");
  // Changed, deleted, and a symlink where bob added another: each is the working copy's.
  EXPECT_EQ(report.conflicts, (std::vector<std::string>{"f.c", "g.c", "link"}));
  EXPECT_EQ(report.left_out, std::vector<std::string>{"big.bin"});
  // The line about files left out comes after those about conflicts.
  EXPECT_EQ(upstream_menu_lines(report).back(),
            "Upstream: left out, untracked and over 10 MB: big.bin");
  EXPECT_FALSE(fs::exists(marks)) << test::read_file(marks);
}

TEST(Upstream, StaleScratchFoldersAreRemoved) {
  test::TempDir temp;
  // The scratch folders are looked for in the temporary folder, so pointing it elsewhere keeps
  // those of real runs out of the test.
  test::ScopedEnv tmpdir("TMPDIR", temp.str());
  const std::string gone = "4194305";  // above any process number Linux gives
  // This test's own process is certainly running while the check is made.
  const std::string running = std::to_string(::getpid());
  const struct {
    std::string name;
    bool folder;
    std::chrono::hours age;
    bool kept;
  } cases[] = {
      {"tarnwick-upstream." + gone + ".aaaaaa", true, 0h, false},
      {"tarnwick-upstream." + running + ".bbbbbb", true, 0h, true},
      {"tarnwick-upstream." + running + ".cccccc", true, 25h, false},
      {"tarnwick-upstream.dddddd", true, 0h, true},  // an older version's, maybe at work
      {"tarnwick-upstream.eeeeee", true, 2h, false},
      {"tarnwick-upstream." + gone + ".ffffff", false, 0h, true},
      {"tarnwick-test." + gone + ".gggggg", true, 0h, true},
  };
  for (const auto& c : cases) {
    const fs::path path = temp.path() / c.name;
    if (c.folder) {
      test::write_file(path / "index", "copy");
    } else {
      test::write_file(path, "a file");
    }
    // Set last, because writing the file inside gives the folder a new time stamp.
    fs::last_write_time(path, fs::file_time_type::clock::now() - c.age);
  }
  remove_stale_scratch();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(temp.path() / c.name), c.kept) << c.name;
}

TEST(Upstream, NoCommitInCommonSaysWhy) {
  // bob pushes a history of his own from a new first commit.
  {
    Remote remote;
    // An orphan branch starts without a parent, so its first commit shares no history with the
    // user's main even though the files are the same.
    remote.theirs().git({"checkout", "-q", "--orphan", "fresh"});
    remote.theirs().commit_all("Start again");
    remote.theirs().git({"push", "-q", "-f", "origin", "fresh:main"});
    remote.mine().write("f.c", numbered(20, 2, "my line 2"));
    const UpstreamReport report = check_upstream(remote.mine().path());
    // The upstream is still named, but without a common commit there is no base for a merge, so
    // all three lists stay empty.
    EXPECT_EQ(report, (UpstreamReport{"origin/main",
                                      "HEAD and origin/main have no commit in common (was it "
                                      "pushed again from a new first commit?); not compared",
                                      {},
                                      {},
                                      {}}));
  }
  // A shallow clone of bob's commit, which he then replaces with another.
  {
    Remote remote;
    remote.push_change("g.c", "g by bob\n", "Tidy g");
    test::TempDir dir;
    const std::string shallow = (dir.path() / "shallow").string();
    ASSERT_EQ(
        test::run_status(
            {"git", "clone", "-q", "--depth", "1", "file://" + remote.remote(), shallow}, "/"),
        0);
    // The old and the new commit both have "start" as parent, but the shallow clone holds only the
    // old one without its parent, so it cannot see where the two join.
    remote.theirs().git({"reset", "-q", "--hard", "HEAD~1"});
    remote.theirs().write("g.c", "g by bob, again\n");
    remote.theirs().commit_all("Tidy g again");
    remote.theirs().git({"push", "-q", "-f", "origin", "main"});
    test::write_file(fs::path(shallow) / "f.c", numbered(20, 2, "my line 2"));
    // The message differs from the one above because here more history would help.
    EXPECT_EQ(check_upstream(shallow).failure,
              "HEAD and origin/main have no commit in common in this shallow clone (git fetch "
              "--unshallow brings the history that joins them)");
  }
}

// origin/main's lock file, as a fetch or gc of the user's own holds it.
TEST(Upstream, ARefLockedByAnotherGitIsTriedOnceMoreThenNamed) {
  const struct {
    const char* name;
    bool freed;  // before the second try
    bool gc;
    const char* failure;
  } cases[] = {
      {"freed", true, false, ""},
      {"held by gc", false, true,
       "origin/main cannot be updated while git gc runs in this "
       "repository (cannot lock ref 'refs/remotes/origin/main': "},
      {"held", false, false,
       "origin/main is being updated by another git (cannot lock ref 'refs/remotes/origin/main': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote remote;
    remote.push_change("f.c", numbered(20, 15, "bob's line 15"), "Tidy the end");
    const test::GitRepo& mine = remote.mine();
    mine.write("f.c", numbered(20, 2, "my line 2"));
    const fs::path dot_git = fs::path(mine.path()) / ".git";
    // git takes a ref by creating this file next to it and refuses to update the ref while it
    // exists; an empty one is enough.
    const fs::path lock = dot_git / "refs/remotes/origin/main.lock";
    test::write_file(lock, "");
    // git gc writes its process number and host name here. The number is this test's own, so it
    // belongs to a running process.
    if (c.gc) test::write_file(dot_git / "gc.pid", std::to_string(::getpid()) + " here");
    test::TempDir bin;
    if (c.freed) {
      const fs::path tries = bin.path() / "tries";
      // Each run adds a line to the count. The first finds 1, less than 2, and leaves the lock;
      // the second finds 2 and removes it before serving the fetch, so only a second try can
      // succeed.
      mine.git({"config", "remote.origin.uploadpack",
                script(bin.path() / "upload-pack", "echo >> '" + tries.string() +
                                                       "'\n[ \"$(wc -l < '" + tries.string() +
                                                       "')\" -lt 2 ] || rm -f '" + lock.string() +
                                                       "'\nexec git upload-pack \"$@\"\n")
                    .string()});
    }
    const UpstreamReport report = check_upstream(mine.path());
    EXPECT_TRUE(report.failure.starts_with(c.failure)) << report.failure;
    if (c.freed) {
      // The commit can be listed only if the second try did move origin/main.
      EXPECT_EQ(report.commits, (std::vector<UpstreamCommit>{{"bob", "Tidy the end", {"f.c"}}}));
    }
  }
}

}  // namespace
}  // namespace tarnwick
