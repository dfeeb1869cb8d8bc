/*
 * Checks how git is run and how a repository and its branch are named from the answers. Scripts
 * standing in for git are used where the environment, the arguments or the raw output matter, and
 * real repositories where git's own behaviour does. An empty folder name, a missing folder and a
 * hung run all come out as an empty string, so a caller of git() cannot tell them from a run that
 * printed nothing.
 */
#include "git.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "git-repo.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(IdentityFromRemote, RewritesRemoteAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"git@github.com:owner/name.git", "github.com/owner/name"},
      {"https://github.com/owner/name.git", "github.com/owner/name"},
      {"http://github.com/owner/name", "github.com/owner/name"},
      {"https://host:8443/owner/name.git", "host/8443/owner/name"},
      {"ssh://git@host/owner/name.git", "ssh///git@host/owner/name"},
      {"https://host/owner/name/", "host/owner/name/"},
      {"https://host/owner/name.git.git", "host/owner/name.git"},
      {"https://host/owner/name.git/", "host/owner/name.git/"},
      {"https://Host/Owner/Name.git", "Host/Owner/Name"},
      {"https://user@host/o/git@x.git", "user@host/o/git@x"},
      {"git@host:a:b", "host/a:b"},
      {"git@https://host/x", "host/x"},
      {"/srv/repos/name.git", "/srv/repos/name"},
  };
  for (const auto& [remote, id] : cases) EXPECT_EQ(identity_from_remote(remote), id) << remote;
}

TEST(Git, EmptyFolderStartsNoProcess) {
  test::TempDir marker_dir;
  // The empty result alone would not show that git was not started, so the fake leaves this file
  // if it ever runs.
  const auto marker = marker_dir.path() / "ran";
  test::FakeGit fake("touch '" + marker.string() + "'\n");
  EXPECT_EQ(git("", {"status"}), "");
  EXPECT_EQ(repo_id(""), "");
  EXPECT_EQ(current_branch(""), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Git, RunsWithOptionalLocksOffAndArgumentsUnchanged) {
  // printf repeats its format for each argument, so the output is the variable and then every
  // argument, each closed by a bar. The last empty argument shows as the second bar at the end.
  test::FakeGit fake("printf '%s|' \"$GIT_OPTIONAL_LOCKS\" \"$@\"\n");
  test::TempDir dir;
  EXPECT_EQ(git(dir.str(), {"a b", "*", "$HOME", ""}), "0|a b|*|$HOME||");
}

TEST(Git, ReplacesInvalidUtf8InTheOutput) {
  // Octal 303 251 is a valid é and stays, while 377 cannot occur in UTF-8 and becomes U+FFFD.
  test::FakeGit fake("printf 'caf\\303\\251 \\377\\n'\n");
  test::TempDir dir;
  EXPECT_EQ(git(dir.str(), {"x"}), "café \uFFFD\n");
}

TEST(Git, AHungGitIsKilledAtTheTimeOutAndGivesNothing) {
  // "partial" has been written by the time the run is cut, and it must be dropped rather than
  // passed on as an answer.
  test::FakeGit fake("echo partial\nexec sleep 30\n");
  test::TempDir dir;
  EXPECT_EQ(git(dir.str(), {"status"}, {}, 200ms), "");
}

TEST(Git, MissingFolderGivesNothing) {
  test::TempDir dir;
  EXPECT_EQ(git((dir.path() / "gone").string(), {"--version"}), "");
}

TEST(RepoId, UsesTheTrimmedOriginAddress) {
  test::GitRepo repo;
  repo.git({"config", "remote.origin.url", "  git@github.com:Owner/Name.git \t"});
  EXPECT_EQ(repo_id(repo.path()), "github.com/Owner/Name");
}

TEST(RepoId, FallsBackToTheTopFolderNameWithoutOriginOrCommits) {
  test::GitRepo repo("shop app");
  // Only a remote named origin gives the identity, so this one must not be used.
  repo.git({"remote", "add", "upstream", "https://example.com/other.git"});
  const auto sub = std::filesystem::path(repo.path()) / "deep" / "er";
  std::filesystem::create_directories(sub);
  // Both the top folder and one two levels down give the same name, so the identity does not
  // depend on where in the working copy the caller stands.
  EXPECT_EQ(repo_id(repo.path()), "shop app");
  EXPECT_EQ(repo_id(sub.string()), "shop app");
}

TEST(RepoId, OutsideAWorkingCopyIsEmpty) {
  test::TempDir dir;
  EXPECT_EQ(repo_id(dir.str()), "");
  EXPECT_EQ(current_branch(dir.str()), "");
}

TEST(CurrentBranch, NamesTheBranchOrHeadWhenDetached) {
  test::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  repo.git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(current_branch(repo.path()), "feature/x");
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(current_branch(repo.path()), "HEAD");
}

TEST(CurrentBranch, WithoutCommitsIsWhatGitPrints) {
  // git prints "HEAD" on standard output and an error on standard error for an unborn branch.
  test::GitRepo repo;
  EXPECT_EQ(current_branch(repo.path()), "HEAD");
}

}  // namespace
}  // namespace tarnwick
