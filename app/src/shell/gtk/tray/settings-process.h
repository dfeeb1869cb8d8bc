#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "bridge-gate.h"
#include "commands.h"
#include "message-channel.h"

namespace tarnwick {

// The settings window lives in a process of its own (tarnwick-settings), so that the web engine
// is loaded only while the window is open: the program itself never maps it. This side starts
// that process (which loads its page at once, with the window still hidden), tells it when to
// show the window, answers its page's commands, and lets it end once the window has been
// hidden a while with nothing in flight.
//
// Messages, one JSON object per line:
//   window -> program  {"call":N,"name":S,"args":S}       a page command
//   program -> window  {"reply":N,"result":S}|{"reply":N,"error":S}   S: the result's JSON text
//   program -> window  {"present":K}                       show and raise the window
//   window -> program  {"idle":K}   hidden and released after the K-th present; may it end?
//   program -> window  {"exit":true}                       yes: end now
//   program -> window  {"pick":P}   window -> program {"picked":P,"path":S|null}
//   window -> program  {"quit":true}                       the user quit from the window
class SettingsProcess {
 public:
  explicit SettingsProcess(std::string program);
  ~SettingsProcess();
  SettingsProcess(const SettingsProcess&) = delete;
  SettingsProcess& operator=(const SettingsProcess&) = delete;

  // Where the page's commands go, and what the window's quit command does. Messages are read
  // on the main loop, so these may be set after start() as long as the loop has not run.
  void set_dispatch(CommandDispatch dispatch) { dispatch_ = std::move(dispatch); }
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }

  // Starts the window's process, if none runs, without showing the window. False if it
  // cannot be started (said on stderr).
  bool start();
  // Shows the settings window, starting its process when none runs. UI thread.
  void show();

  // The folder chooser, shown by the window's process as a dialog of the settings window.
  FolderPicker& picker() { return picker_; }

 private:
  class RemotePicker : public FolderPicker {
   public:
    explicit RemotePicker(SettingsProcess& owner) : owner_(owner) {}
    void pick(std::function<void(std::optional<std::string>)> done) override;

   private:
    SettingsProcess& owner_;
  };

  void on_message(const nlohmann::json& message);
  void on_call(const nlohmann::json& message);
  void on_gone();
  void cancel_picks();

  std::string program_;
  CommandDispatch dispatch_;
  std::function<void()> quit_;
  RemotePicker picker_{*this};
  GSubprocess* process_ = nullptr;
  std::shared_ptr<MessageChannel> channel_;
  std::uint64_t generation_ = 0;  // counts channels opened and let go
  std::int64_t presents_ = 0;
  std::int64_t next_pick_ = 0;
  std::map<std::int64_t, std::function<void(std::optional<std::string>)>> picks_;
};

// Where the settings window's program is: beside this program's own file (a build tree, or an
// install that keeps both in one folder), else where the packages install it.
std::string settings_program_path();

}  // namespace tarnwick
