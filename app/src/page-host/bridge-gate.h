#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "result.h"

namespace tarnwick {

// One call as the page's bridge object sends it.
struct BridgeCall {
  std::string name;
  std::string args_json;
};

// The web view cannot tell which frame posted a message, so the bridge object that the shell
// places into its own page carries a secret made at each launch, and calls without it are
// refused. Frames of other origins and foreign pages never see the secret.
class BridgeGate {
 public:
  explicit BridgeGate(std::string secret);

  // The bridge script for the page: `script_template` with @NONCE@ replaced by the secret.
  std::string page_script(std::string_view script_template) const;

  // Checks a posted message (its JSON text): an object with the secret as "nonce", a string
  // "name" and optional "args" (missing: {}). Returns the call, or the refusal text.
  Result<BridgeCall> admit(std::string_view message_json) const;

 private:
  std::string secret_;
};

// The text the page's bridge receives: {"value": result} or {"error": text}.
std::string reply_envelope(const Result<CommandResult>& result);

}  // namespace tarnwick
