#pragma once

namespace tarnwick::cli {

// The `tarnwick` program: a command, --headless, or (with no command) the desktop program,
// which it becomes by exec. Nothing here loads the toolkit, so every command works without a
// display.
int run(int argc, char** argv);

}  // namespace tarnwick::cli
