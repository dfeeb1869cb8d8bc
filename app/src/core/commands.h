#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "autostart.h"
#include "config.h"
#include "cycle-status.h"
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

struct CommandServices {
  AppState& state;
  SettingsStore& settings;
  UrlOpener open_url;
  FolderPicker& picker;
  OffThreadRunner run_off_thread = nullptr;
  // The login start entry; without it the autostart command answers an error.
  const Autostart* autostart = nullptr;
  const LatestStatus* status = nullptr;  // what get_status reads; none: no cycle yet
  // Requested when the program ends: git runs under way are killed and none start.
  std::stop_token stop = {};
};

// The page's commands: get_config, save_config, repo_info, open_external, pick_folder,
// autostart ({} reads, {"enabled": bool} sets; both answer {"enabled": bool}) and get_status.
// Error texts:
//   a name starting with "shell:"  -> "Command {name} not allowed by ACL"
//   any other unknown name         -> "command {name} not found"
//   arguments not a JSON object    -> "invalid args for command `{cmd}`: {reader's message}"
//   missing required argument      -> "command {cmd} missing required key {key}"
//   argument of the wrong type     -> "invalid args `{key}` for command `{cmd}`: {detail}"
class CommandTable {
 public:
  explicit CommandTable(CommandServices services);

  // Runs the named command with its argument object given as JSON text. get_config,
  // save_config and open_external reply before returning; repo_info replies when its git
  // calls are done (off the calling thread when a runner is given); pick_folder replies when
  // its dialog closes.
  void dispatch(std::string_view name, std::string_view args_json, Reply reply);

 private:
  CommandServices services_;
};

// open_external's filter: only http, https and mailto addresses are opened.
bool is_openable_address(std::string_view url);

// The "Open board" action: the stored url, or the hosted board origin when it is empty.
void open_board(const AppState& state, const UrlOpener& open_url);

}  // namespace tarnwick
