/*
 * Installs and removes the pre-commit hook, a small sh script. run_hook finds the work tree and
 * its hooks folder, refuses a folder shared with other repositories unless --shared is given, then
 * installs or uninstalls. The marker line and the kept hook's file name are the only record of an
 * installation, so changing either would orphan hooks that are already in place.
 */
#include "hook-command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "exit-codes.h"
#include "git.h"
#include "text.h"
#include "work-tree.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHookName = "pre-commit";
// The line that tells our hook from anyone else's.
constexpr const char* kMarker = "# tarnwick-hook:";

std::string os_error(int err) {
  return std::system_category().message(err);
}

// A word for sh in single quotes.
std::string quoted(const std::string& text) {
  // Nothing can be escaped inside sh single quotes, so a quote closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether `path` is a regular file holding our marker (a symlink is never ours).
bool is_ours(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Any line may hold the marker, since the first one has to be the #! line. A file that cannot
    // be opened yields no lines and counts as someone else's.
    if (line.starts_with(kMarker)) return true;
  }
  return false;
}

// Looks at the link itself, so a dangling symlink counts as present; following it would report
// nothing there, and the link would then be overwritten instead of kept.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Writes a temporary file in the same folder and renames it over the target, so git finds either
// the old script or the whole new one, never a part.
Status write_script(const fs::path& path, const std::string& script) {
  std::string temp = (path.parent_path() / ".pre-commit.tarnwick.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return Error{"cannot write in " + path.parent_path().string() + ": " + os_error(errno)};
  bool ok = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  // mkstemp creates the file with mode 0600, and git skips a hook that is not executable. `ok`
  // stands last in these lines so that fchmod and close run even after a failed write.
  ok = ::fchmod(fd, 0755) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{"cannot write " + path.string() + ": " + os_error(err)};
  }
  return ok_status();
}

// The program the hook runs: this one, by its absolute path.
std::string this_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // The bare name fails the script's -x test unless the current folder holds such a program, and
  // the script then searches PATH.
  return ec ? std::string("tarnwick") : self.string();
}

// Whether `path` is `folder` or lies under it, after resolving links and "..".
bool lies_within(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // weakly_canonical accepts a path whose end does not exist, as a hooks folder may not have been
  // made yet.
  const fs::path p = fs::weakly_canonical(path, ec);
  const fs::path f = fs::weakly_canonical(folder, ec);
  if (ec || f.empty()) return false;
  // Compares whole path parts, not characters: /r/.git/hooks uses up all of /r/.git and is inside,
  // while /r/.git2/hooks already differs at .git2.
  const auto unmatched = std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first;
  // A trailing "/" leaves an empty last part.
  return unmatched == f.end() || (std::next(unmatched) == f.end() && unmatched->empty());
}

}  // namespace

// The common git folder matters for a linked worktree, whose hooks live with the main repository,
// outside the worktree. When git names no common folder, the answer leans to shared, so run_hook
// asks for --shared.
bool hooks_folder_is_shared(const std::string& work_tree, const std::string& hooks_dir) {
  const std::string common(trim(git(work_tree, {"rev-parse", "--git-common-dir"})));
  if (lies_within(hooks_dir, work_tree)) return false;
  return common.empty() || !lies_within(hooks_dir, fs::path(work_tree) / common);
}

Result<std::string> hooks_folder(const std::string& work_tree) {
  const std::string path(trim(git(work_tree, {"rev-parse", "--git-path", "hooks"})));
  if (path.empty()) return Error{"git does not name a hooks folder for " + work_tree};
  // The path is relative to the folder git ran in.
  return (fs::path(work_tree) / path).lexically_normal().string();
}

std::string hook_script(const std::string& program, const std::string& config) {
  // The script tries the built-in path, then PATH; if both fail, $tarnwick is empty and the commit
  // goes on without a check. A failing kept hook ends the script with its own status, and
  // otherwise the check's status decides.
  const std::string check =
      "\"$tarnwick\" check --staged" + (config.empty() ? "" : " --config " + quoted(config));
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << kMarker << " runs `tarnwick check --staged` before each commit.\n"
    << "# `tarnwick hook uninstall` removes it and puts back the hook kept beside it.\n"
    << "tarnwick=" << quoted(program) << "\n"
    << "[ -x \"$tarnwick\" ] || tarnwick=$(command -v tarnwick) || tarnwick=\n"
    << "kept=\"${0%/*}/" << kKeptHookName << "\"\n"
    << "if [ -x \"$kept\" ]; then\n"
    << "  \"$kept\" \"$@\" || exit\n"
    << "  # The check counts its 2 s from its process's start: here, after the kept hook.\n"
    << "  [ -z \"$tarnwick\" ] || " << check << "\n"
    << "  exit\n"
    << "fi\n"
    << "[ -z \"$tarnwick\" ] || exec " << check << "\n";
  return s.str();
}

Result<Installed> install_hook(const std::string& hooks_dir, const std::string& script) {
  const fs::path dir(hooks_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{"cannot make " + hooks_dir + ": " + ec.message()};
  const fs::path hook = dir / kHookName;
  const fs::path kept = dir / kKeptHookName;
  Installed what = Installed::kNew;
  // Our own script is overwritten and a kept hook stays where it is. Moved aside as if foreign,
  // our script would find itself under the kept name and run itself without end.
  if (is_ours(hook)) {
    what = Installed::kUpdated;
  } else if (present(hook)) {
    // The rename below would silently replace a hook kept earlier, for instance when another tool
    // has since overwritten ours.
    if (present(kept)) return Error{kept.string() + " is in the way of keeping the existing hook"};
    // A rename keeps the very file: its text, mode, owner and times, or the symlink it is.
    if (::rename(hook.c_str(), kept.c_str()) != 0)
      return Error{"cannot keep " + hook.string() + ": " + os_error(errno)};
    what = Installed::kKeptExisting;
  }
  if (Status written = write_script(hook, script); !written) {
    // Puts the user's hook back, so a failed install does not leave the repository without it.
    if (what == Installed::kKeptExisting) ::rename(kept.c_str(), hook.c_str());
    return Error{written.error()};
  }
  return what;
}

Result<bool> uninstall_hook(const std::string& hooks_dir) {
  const fs::path hook = fs::path(hooks_dir) / kHookName;
  const fs::path kept = fs::path(hooks_dir) / kKeptHookName;
  // With no hook of ours in place nothing is touched, not even a file under the kept name.
  if (!is_ours(hook)) return false;
  if (present(kept)) {
    // The rename replaces our script in one step, so there is no moment without a hook.
    if (::rename(kept.c_str(), hook.c_str()) != 0)
      return Error{"cannot put back " + kept.string() + ": " + os_error(errno)};
  } else if (::unlink(hook.c_str()) != 0) {
    return Error{"cannot remove " + hook.string() + ": " + os_error(errno)};
  }
  return true;
}

int run_hook(const Options& options) {
  auto work_tree = work_tree_of(options.repo);
  // A failed work tree lookup is passed on as the folder's failure, so the one test below covers
  // both and work_tree.value() is valid after it.
  auto dir = work_tree ? hooks_folder(work_tree.value()) : Result<std::string>(work_tree.failure());
  if (!dir) {
    std::fprintf(stderr, "tarnwick: %s\n", dir.error().c_str());
    return kExitFatal;
  }
  if (!options.shared && hooks_folder_is_shared(work_tree.value(), dir.value())) {
    std::fprintf(stderr,
                 "tarnwick: the hooks folder %s (core.hooksPath) lies outside this repository, so "
                 "other repositories may run its hooks too; nothing was changed. To %s the hook "
                 "there for all of them, run again with --shared.\n",
                 dir.value().c_str(), options.subcommand.c_str());
    return kExitUsage;
  }
  // Every subcommand other than "uninstall" installs, so the operand must have been checked before
  // this.
  if (options.subcommand == "uninstall") {
    auto removed = uninstall_hook(dir.value());
    if (!removed) {
      std::fprintf(stderr, "tarnwick: %s\n", removed.error().c_str());
      return kExitFatal;
    }
    if (!removed.value())
      std::fprintf(stderr, "tarnwick: no tarnwick hook in %s\n", dir.value().c_str());
    return kExitOk;
  }
  std::string config;
  if (!options.config.empty()) {
    std::error_code ec;
    // The hook may run from another folder than this command does, so a relative path has to be
    // resolved now.
    config = fs::absolute(options.config, ec).string();
  }
  auto installed = install_hook(dir.value(), hook_script(this_program(), config));
  if (!installed) {
    std::fprintf(stderr, "tarnwick: %s\n", installed.error().c_str());
    return kExitFatal;
  }
  if (installed.value() == Installed::kKeptExisting)
    std::fprintf(stderr, "tarnwick: kept the existing pre-commit hook as %s; it runs first\n",
                 kKeptHookName);
  return kExitOk;
}

}  // namespace tarnwick::cli
