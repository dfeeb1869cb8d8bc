/*
 * Runs the pre-commit hook's install and uninstall against real temporary git repositories. The
 * main test records the state of an existing hook, installs twice, uninstalls twice, and compares
 * the state at each step; the hook found must wait unchanged under kKeptHookName in between. The
 * others cover a kept name that is already taken, which hooks folders count as shared with other
 * repositories, and the quoting of paths in the script.
 */
#include "hook-command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "git-repo.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

struct FileState {
  bool exists = false;
  bool symlink = false;
  std::string target_or_text;
  mode_t mode = 0;
  // A rename keeps the inode and a copy does not, so comparing it demands that the hook is moved
  // aside and back, not written anew.
  ino_t inode = 0;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& path) {
  FileState s;
  struct stat st {};
  // lstat looks at a link itself; stat would follow it, and a link whose target is missing would
  // seem not to exist. A path with nothing there gives the default state.
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.symlink = S_ISLNK(st.st_mode);
  s.target_or_text = s.symlink ? fs::read_symlink(path).string() : test::read_file(path);
  s.mode = st.st_mode;
  s.inode = st.st_ino;
  return s;
}

// Each kind of pre-commit hook found at install is back exactly as it was after uninstall, and
// core.hooksPath decides where the hook goes.
TEST(Hook, InstallKeepsWhatWasThereAndUninstallPutsItBack) {
  const struct {
    const char* name;
    const char* hooks_path;  // core.hooksPath, or nullptr
    const char* existing;    // "" none, "script", "plain" (not executable), "symlink"
  } cases[] = {
      {"no hook", nullptr, ""},
      {"a hook of the user's", nullptr, "script"},
      {"a hook git does not run", nullptr, "plain"},
      {"a symlinked hook", nullptr, "symlink"},
      {"relative core.hooksPath", "shared-hooks", "script"},
      {"absolute core.hooksPath", "ABS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepo repo;
    test::TempDir elsewhere;
    fs::path hooks = fs::path(repo.path()) / ".git" / "hooks";
    if (c.hooks_path != nullptr) {
      // The temporary folder's path is known only once the test runs, so "ABS" in the table is
      // turned into it here.
      const std::string value =
          std::string(c.hooks_path) == "ABS" ? elsewhere.str() + "/h" : c.hooks_path;
      repo.git({"config", "core.hooksPath", value});
      // git takes a relative core.hooksPath from the top of the working copy when it runs
      // pre-commit.
      hooks = fs::path(value).is_absolute() ? fs::path(value) : fs::path(repo.path()) / value;
    }
    fs::create_directories(repo.path() + "/sub");
    // Asked from a subfolder, the answer must be the same folder. Both sides are made canonical,
    // since they may spell one folder differently.
    EXPECT_EQ(fs::weakly_canonical(hooks_folder(repo.path() + "/sub").value()),
              fs::weakly_canonical(hooks_folder(repo.path()).value()));
    ASSERT_EQ(fs::weakly_canonical(hooks_folder(repo.path()).value()), fs::weakly_canonical(hooks));

    const fs::path hook = hooks / "pre-commit";
    fs::create_directories(hooks);
    const std::string existing = c.existing;
    if (existing == "script" || existing == "plain") {
      test::write_file(hook, "#!/bin/sh\necho mine\n");
      ::chmod(hook.c_str(), existing == "script" ? 0751 : 0640);
    } else if (existing == "symlink") {
      // The link's target is not created, so install must move the link without reading through
      // it.
      fs::create_symlink("../../tools/lint-hook", hook);
    }
    const FileState before = state_of(hook);

    const std::string dir = hooks_folder(repo.path()).value();
    const auto installed = install_hook(dir, hook_script("/usr/bin/tarnwick", ""));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed.value(), existing.empty() ? Installed::kNew : Installed::kKeptExisting);
    EXPECT_NE(test::read_file(hook).find("check --staged"), std::string::npos);
    // Our hook must be executable whatever the mode of the one it replaces, such as the 0640 of
    // the "plain" case.
    EXPECT_EQ(state_of(hook).mode & 0777, 0755u);
    // Where there was no hook, `before` says that nothing exists, so this also checks that no
    // empty kept file is made.
    EXPECT_EQ(state_of(hooks / kKeptHookName), before);
    // Installing again only rewrites our own hook; what it keeps stays.
    EXPECT_EQ(install_hook(dir, hook_script("/opt/tarnwick", "")).value(), Installed::kUpdated);
    EXPECT_EQ(state_of(hooks / kKeptHookName), before);

    EXPECT_TRUE(uninstall_hook(dir).value());
    EXPECT_EQ(state_of(hook), before);
    EXPECT_FALSE(state_of(hooks / kKeptHookName).exists);
    EXPECT_FALSE(uninstall_hook(dir).value()) << "a second uninstall finds nothing of ours";
    EXPECT_EQ(state_of(hook), before);
  }
}

// Moving the present hook aside would overwrite the older one kept there, so install must give up
// before it touches either.
TEST(Hook, AKeptHookInTheWayStopsTheInstallUnchanged) {
  test::GitRepo repo;
  const fs::path hooks = fs::path(repo.path()) / ".git" / "hooks";
  test::write_file(hooks / "pre-commit", "mine");
  test::write_file(hooks / kKeptHookName, "older");
  const auto installed = install_hook(hooks.string(), hook_script("/usr/bin/tarnwick", ""));
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("in the way"), std::string::npos) << installed.error();
  EXPECT_EQ(test::read_file(hooks / "pre-commit"), "mine");
  EXPECT_EQ(test::read_file(hooks / kKeptHookName), "older");
}

// Only a hooks folder outside the working copy and its repository's git folder is shared; a
// linked worktree's hooks live in the main repository's git folder and are its own.
TEST(Hook, AHooksFolderOutsideTheRepositoryIsShared) {
  test::GitRepo repo;
  repo.write("a.c", "a");
  // git can only branch the linked worktree off below once there is a commit.
  repo.commit_all();
  test::TempDir elsewhere;
  // Sets or clears core.hooksPath, then asks about the folder that results. git reports failure
  // when told to unset a key that is not set, as in the first call, so that status is ignored.
  const auto shared_with = [&](const std::string& work_tree, const std::string& hooks_path) {
    if (hooks_path.empty()) {
      (void)test::run_status({"git", "config", "--unset", "core.hooksPath"}, work_tree);
    } else {
      repo.git({"config", "core.hooksPath", hooks_path});
    }
    return hooks_folder_is_shared(work_tree, hooks_folder(work_tree).value());
  };
  EXPECT_FALSE(shared_with(repo.path(), ""));
  EXPECT_FALSE(shared_with(repo.path(), ".githooks"));
  EXPECT_FALSE(shared_with(repo.path(), repo.path() + "/.git/custom-hooks"));
  EXPECT_TRUE(shared_with(repo.path(), elsewhere.str()));
  // A relative path may lead out of the working copy too; what counts is where it ends up.
  EXPECT_TRUE(shared_with(repo.path(), "../shared-hooks"));

  const std::string linked = elsewhere.str() + "/linked";
  repo.git({"worktree", "add", "-q", "-b", "side", linked});
  EXPECT_FALSE(shared_with(linked, ""));
}

TEST(Hook, ScriptQuotesThePathsItRuns) {
  const std::string script = hook_script("/opt/it's here/tarnwick", "/c o/n'f.json");
  // Inside single quotes the shell knows no escapes, so a quote in the path closes the string,
  // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  EXPECT_NE(script.find("tarnwick='/opt/it'\\''s here/tarnwick'"), std::string::npos) << script;
  EXPECT_NE(script.find("check --staged --config '/c o/n'\\''f.json'"), std::string::npos)
      << script;
}

}  // namespace
}  // namespace tarnwick::cli
