#pragma once

namespace tarnwick {

// The settings window's own process (tarnwick-settings), started by the tray program with one
// end of a message channel as `channel_fd` (the messages are in window-protocol.h). Shows the
// window with its page, answers the page's desktop commands itself (the folder chooser,
// opening links), carries the others to the program, and ends when the program lets it go,
// quits or goes away. Returns the exit status.
int run_window_process(int channel_fd);

}  // namespace tarnwick
