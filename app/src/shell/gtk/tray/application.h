#pragma once

namespace tarnwick {

// The whole program: hands over to a running copy and ends, or starts the settings window's
// process, builds the command table, the status item and the reporter, and runs until the
// user quits. Returns the exit status;
// a failure to build prints "error while running tarnwick: <error>" and gives 1.
int run_application();

}  // namespace tarnwick
