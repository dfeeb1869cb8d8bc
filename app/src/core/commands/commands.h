#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "autostart.h"
#include "config.h"
#include "latest-status.h"
#include "result.h"

namespace tarnwick {

// Hands an address to the user's default handler; the outcome is ignored.
using UrlOpener = std::function<void(const std::string& url)>;

// The platform's folder chooser. `done` gets the chosen path, or std::nullopt on cancel;
// it may be called later, after pick() has returned.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual void pick(std::function<void(std::optional<std::string>)> done) = 0;
};

// A command's JSON result. Ordered: get_config and repo_info answer with their keys in a fixed
// order, which nlohmann::json (sorted keys) would lose. dump() it to hand it to the page.
using CommandResult = nlohmann::ordered_json;

// Receives a command's JSON result (null included) or its error text, exactly once.
using Reply = std::function<void(Result<CommandResult>)>;

// Work that may take long (git on a large working copy) and touches nothing of the UI.
using SlowWork = std::function<Result<CommandResult>()>;
// Runs `work` away from the calling thread and hands its result to `done` back on the calling
// thread. Left empty, the work runs inline before dispatch returns.
using OffThreadRunner = std::function<void(SlowWork work, Reply done)>;

// Carries one page call: command name, argument object as JSON text, and the reply to answer
// exactly once. Both tables' dispatch has this shape.
using CommandDispatch =
    std::function<void(std::string_view name, std::string_view args_json, Reply reply)>;

// What the program's commands work with.
struct CommandServices {
  AppState& state;
  SettingsStore& settings;
  OffThreadRunner run_off_thread = nullptr;
  // The login start entry; without it the autostart command answers an error.
  const Autostart* autostart = nullptr;
  const LatestStatus* status = nullptr;  // what get_status reads; none: no cycle yet
  // Requested when the program ends: git runs under way are killed and none start.
  std::stop_token stop = {};
};

// The page's commands live in two tables, each in the process that has what they need: the
// settings window's own process answers open_external and pick_folder (the desktop's), the
// program answers the rest (settings, status, git work), so that only those cross between them.
//
// The program's: get_config, save_config, repo_info, autostart ({} reads, {"enabled": bool}
// sets; both answer {"enabled": bool}) and get_status. Error texts, in both tables:
//   unknown name                   -> "command {name} not found"
//   arguments not a JSON object    -> "invalid args for command `{cmd}`: {reader's message}"
//   missing required argument      -> "command {cmd} missing required key {key}"
//   argument of the wrong type     -> "invalid args `{key}` for command `{cmd}`: {detail}"
class CommandTable {
 public:
  explicit CommandTable(CommandServices services);

  // Runs the named command with its argument object given as JSON text. get_config,
  // save_config, autostart and get_status reply before returning; repo_info replies when its
  // git calls are done (off the calling thread when a runner is given).
  void dispatch(std::string_view name, std::string_view args_json, Reply reply);

 private:
  CommandServices services_;
};

// What the window's own commands work with, and where the other calls go.
struct WindowServices {
  UrlOpener open_url;
  FolderPicker& picker;
  CommandDispatch program;  // the program's CommandTable, directly or across processes
};

// The window's: open_external (replies before returning) and pick_folder (replies when its
// dialog closes, while other calls go ahead). Any other name goes to `program` as it came.
class WindowCommandTable {
 public:
  explicit WindowCommandTable(WindowServices services);

  void dispatch(std::string_view name, std::string_view args_json, Reply reply);

 private:
  WindowServices services_;
};

// The one filter on what the app hands to the desktop to open, whether the page asked
// (open_external), the user clicked a link in it, or chose "Open board": http and https
// addresses with a host, and mailto.
bool is_openable_address(std::string_view url);

// The "Open board" action: the stored url, or the hosted board origin when it is empty; opened
// only when it passes is_openable_address.
void open_board(const AppState& state, const UrlOpener& open_url);

}  // namespace tarnwick
