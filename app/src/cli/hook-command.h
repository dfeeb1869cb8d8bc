#pragma once

#include <string>

#include "options.h"
#include "result.h"

namespace tarnwick::cli {

// `tarnwick hook install|uninstall`: the pre-commit hook in the folder git runs hooks from
// (core.hooksPath respected). An existing hook is kept beside it under kKeptHookName, runs
// first, and is put back exactly (the same file) by uninstall.
int run_hook(const Options& options);

inline constexpr const char* kKeptHookName = "pre-commit.tarnwick-kept";

// The folder git runs the working copy's hooks from.
Result<std::string> hooks_folder(const std::string& work_tree);

// Whether `hooks_dir` lies outside the working copy and its repository's git folder, as a
// core.hooksPath set for several repositories (in the global or system configuration, say)
// does: a hook there runs for all of them.
bool hooks_folder_is_shared(const std::string& work_tree, const std::string& hooks_dir);

// The hook's text: runs the kept hook when there is one (a failure stops the commit as
// before), then `program check --staged` (with --config when `config` is given).
std::string hook_script(const std::string& program, const std::string& config);

// What install_hook did.
enum class Installed { kNew, kKeptExisting, kUpdated };
Result<Installed> install_hook(const std::string& hooks_dir, const std::string& script);

// Whether there was a tarnwick hook to remove.
Result<bool> uninstall_hook(const std::string& hooks_dir);

}  // namespace tarnwick::cli
