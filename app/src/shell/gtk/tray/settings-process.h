#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "commands.h"
#include "message-channel.h"
#include "window-protocol.h"

namespace tarnwick {

// The settings window lives in a process of its own (tarnwick-settings), so that the web engine
// is loaded only while the window is open: the program itself never maps it. This side starts
// that process (which loads its page at once, with the window still hidden), tells it when to
// show the window, answers the page's commands that need the program (the window's process
// answers the folder chooser and links itself), and lets it end once the window has been
// hidden a while with nothing in flight. The messages are in window-protocol.h.
class SettingsProcess {
 public:
  explicit SettingsProcess(std::string program);
  ~SettingsProcess();
  SettingsProcess(const SettingsProcess&) = delete;
  SettingsProcess& operator=(const SettingsProcess&) = delete;

  // Where the page's calls for the program go, and what the window's quit command does.
  // Messages are read on the main loop, so these may be set after start() as long as the loop
  // has not run.
  void set_dispatch(CommandDispatch dispatch) { dispatch_ = std::move(dispatch); }
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }

  // Starts the window's process, if none runs, without showing the window. False if it
  // cannot be started (said on stderr).
  bool start();
  // Shows the settings window, starting its process when none runs. UI thread.
  void show();

 private:
  // Hands a received message to its handler below; what is not a message for the program is
  // ignored.
  void on_message(const nlohmann::json& message);
  void on(const window_protocol::Call& call);
  void on(const window_protocol::Idle& idle);
  void on(const window_protocol::Quit& quit);
  void on_gone();

  std::string program_;
  CommandDispatch dispatch_;
  std::function<void()> quit_;
  GSubprocess* process_ = nullptr;
  std::shared_ptr<MessageChannel> channel_;
  std::uint64_t generation_ = 0;  // counts channels opened and let go
  std::int64_t presents_ = 0;
};

// Where the settings window's program is: beside this program's own file (a build tree, or an
// install that keeps both in one folder), else where the packages install it.
std::string settings_program_path();

}  // namespace tarnwick
