/*
 * Turns one JSON-RPC message body at a time into a call of the handler registered for its method.
 * handle() checks the message's shape and sorts by id: with one it is a request, without one a
 * notification. request() and notification() then check the lifecycle state before they look in
 * the method table. A request ends in answer() or fail(), which pass one object to send_. A
 * successful initialize moves the state to running, and shutdown moves it on to its last value.
 */
#include "dispatch.h"

#include <exception>

namespace tarnwick::lsp {
namespace {

// Null and fractions such as 1.5 are refused. The reply to a message with a refused id carries a
// null id instead.
bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

}  // namespace

void Dispatcher::handle(std::string_view body) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so it is answered here
  // and does not throw out of handle().
  Json message = Json::parse(body, nullptr, false);
  if (message.is_discarded()) {
    log_("dropped a message that is not JSON");
    fail(nullptr, kParseError, "Parse error: the message is not JSON");
    return;
  }
  if (!message.is_object()) {
    fail(nullptr, kInvalidRequest, "Invalid request: not an object");
    return;
  }
  const auto id = message.find("id");
  const auto method = message.find("method");
  const bool has_id = id != message.end();
  if (method == message.end()) {
    // An answer from the editor: this server asks nothing, so there is nothing to match.
    if (has_id && (message.contains("result") || message.contains("error"))) return;
    fail(has_id && valid_id(*id) ? *id : Json(nullptr), kInvalidRequest,
         "Invalid request: no method");
    return;
  }
  if (!method->is_string() || (has_id && !valid_id(*id))) {
    fail(has_id && valid_id(*id) ? *id : Json(nullptr), kInvalidRequest,
         "Invalid request: the method must be a text and the id a number or a text");
    return;
  }
  const auto params_it = message.find("params");
  const Json params = params_it == message.end() ? Json(nullptr) : *params_it;
  // Missing params and a null are treated alike. A notification with badly shaped params is
  // dropped silently, as it has no id to answer.
  if (!params.is_null() && !params.is_object() && !params.is_array()) {
    if (has_id) fail(*id, kInvalidRequest, "Invalid request: params must be structured");
    return;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (has_id) {
    request(name, *id, params);
  } else {
    notification(name, params);
  }
}

void Dispatcher::request(const std::string& method, const Json& id, const Json& params) {
  // Tested before the method name, so a second shutdown is refused as well.
  if (state_ == State::kShutDown) {
    fail(id, kInvalidRequest, "Invalid request: the server is shutting down");
    return;
  }
  if (method == "initialize") {
    if (state_ != State::kStarting) {
      fail(id, kInvalidRequest, "Invalid request: already initialized");
      return;
    }
  } else if (state_ == State::kStarting) {
    fail(id, kServerNotInitialized, "Server not initialized");
    return;
  } else if (method == "shutdown") {
    // Set before the table is searched, so the shutdown holds even when its handler is missing or
    // throws.
    state_ = State::kShutDown;
  }
  const auto found = methods_.find(method);
  if (found == methods_.end() || !found->second.request) {
    if (method == "shutdown") {
      answer(id, {});
      return;
    }
    fail(id, kMethodNotFound, "Method not found: " + method);
    return;
  }
  try {
    const Answer result = found->second.request(params);
    // An initialize that fails or throws leaves the state at kStarting, so the client can send it
    // again.
    if (method == "initialize" && !result.error) state_ = State::kRunning;
    answer(id, result);
  } catch (const std::exception& e) {
    log_("internal error in " + method + ": " + e.what());
    fail(id, kInternalError, "Internal error");
  }
}

void Dispatcher::notification(const std::string& method, const Json& params) {
  // Taken in every state and without touching state_, from which exit_status() later tells an
  // orderly end from an abrupt one.
  if (method == "exit") {
    exited_ = true;
    return;
  }
  if (state_ != State::kRunning) {
    log_("dropped the notification " + method +
         (state_ == State::kStarting ? " before initialize" : " after shutdown"));
    return;
  }
  const auto found = methods_.find(method);
  if (found == methods_.end() || !found->second.notification) return;
  try {
    found->second.notification(params);
  } catch (const std::exception& e) {
    log_("internal error in " + method + ": " + e.what());
  }
}

void Dispatcher::answer(const Json& id, const Answer& result) {
  if (result.error) {
    fail(id, result.error->code, result.error->message);
    return;
  }
  send_(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result.result}});
}

void Dispatcher::fail(const Json& id, int code, const std::string& message) {
  send_(
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

}  // namespace tarnwick::lsp
