#pragma once

#include "commands.h"

namespace tarnwick {

// Runs the work on GLib's worker threads and calls `done` in the main context that was the
// thread's default when this was called (the GTK thread's for the page's commands).
void run_on_worker_thread(SlowWork work, Reply done);

}  // namespace tarnwick
