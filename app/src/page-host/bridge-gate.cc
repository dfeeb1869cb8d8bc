/*
 * Puts a secret into the page's bridge script and lets through only messages that carry it back.
 * Both directions use the same secret_, so a script filled in by one gate passes only a gate built
 * with an equal secret. An admitted call leaves as a name plus arguments in JSON text, and
 * reply_envelope turns the command's outcome into the JSON text for the way back.
 */
#include "bridge-gate.h"

namespace tarnwick {
namespace {

constexpr std::string_view kNoncePlaceholder = "@NONCE@";
constexpr const char* kRefusedSender = "bridge call refused: not from the settings page";

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace

BridgeGate::BridgeGate(std::string secret) : secret_(std::move(secret)) {}

std::string BridgeGate::page_script(std::string_view script_template) const {
  std::string script(script_template);
  const auto at = script.find(kNoncePlaceholder);
  // Only the first placeholder is replaced; a template without one comes back unchanged.
  if (at != std::string::npos) script.replace(at, kNoncePlaceholder.size(), secret_);
  return script;
}

Result<BridgeCall> BridgeGate::admit(std::string_view message_json) const {
  // With exceptions off, malformed text gives a discarded value, which is no object and so is
  // refused below.
  const auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (!message.is_object()) return Error{kRefusedSender};
  const auto nonce = message.find("nonce");
  if (nonce == message.end() || !nonce->is_string() ||
      !same_secret(nonce->get_ref<const std::string&>(), secret_)) {
    return Error{kRefusedSender};
  }
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) {
    return Error{"bridge call refused: the command name must be a string"};
  }
  const auto args = message.find("args");
  return BridgeCall{name->get<std::string>(), args == message.end() ? "{}" : args->dump()};
}

std::string reply_envelope(const Result<CommandResult>& result) {
  CommandResult envelope = CommandResult::object();
  if (result.ok()) {
    envelope["value"] = result.value();
  } else {
    envelope["error"] = result.error();
  }
  // Invalid UTF-8 becomes U+FFFD here; the default handler would throw.
  return envelope.dump(-1, ' ', false, CommandResult::error_handler_t::replace);
}

}  // namespace tarnwick
