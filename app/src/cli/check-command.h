#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "options.h"

namespace tarnwick::cli {

// The longest a check may take; the pre-commit hook promises the commit no more than 2 s.
inline constexpr std::chrono::milliseconds kCheckBudget{1'200};
// The most the pre-commit hook holds a commit, counted from the hook's start: the hook execs
// the check, so its process started with the hook, however long the machine took to run it.
inline constexpr std::chrono::milliseconds kHookBound{2'000};

// `tarnwick check [--staged]`: one line on stderr per changed (staged) file a teammate is
// changing too. Returns kExitFound only when git config tarnwick.blockOnCollision is true and
// a file is shared; a board that is slow or away lets everything through, said in one line.
int run_check(const Options& options);

}  // namespace tarnwick::cli
