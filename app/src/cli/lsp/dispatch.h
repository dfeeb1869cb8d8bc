#pragma once

// JSON-RPC 2.0 as the language server protocol uses it: a table of methods, the lifecycle
// (nothing but `initialize` before it, nothing but `exit` after `shutdown`) and the protocol's
// error answers.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::lsp {

using Json = nlohmann::json;

// The protocol's error codes.
enum ErrorCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
  kServerNotInitialized = -32002,
};

struct RpcError {
  int code = kInternalError;
  std::string message;
};

// A request's answer: its result, or an error.
struct Answer {
  Json result;
  std::optional<RpcError> error;
};

class Dispatcher {
 public:
  using Send = std::function<void(const Json&)>;
  using Log = std::function<void(const std::string&)>;
  using Request = std::function<Answer(const Json& params)>;
  using Notification = std::function<void(const Json& params)>;

  struct Method {
    Request request;            // set for requests
    Notification notification;  // set for notifications
  };

  Dispatcher(std::map<std::string, Method, std::less<>> methods, Send send, Log log)
      : methods_(std::move(methods)), send_(std::move(send)), log_(std::move(log)) {}

  // Reads and handles one message body.
  void handle(std::string_view body);

  // After `exit`: whether to stop, and the exit status (0 after `shutdown`, 1 without).
  bool exited() const { return exited_; }
  int exit_status() const { return state_ == State::kShutDown ? 0 : 1; }
  bool initialized() const { return state_ == State::kRunning; }

 private:
  enum class State { kStarting, kRunning, kShutDown };

  void answer(const Json& id, const Answer& answer);
  void fail(const Json& id, int code, const std::string& message);
  void request(const std::string& method, const Json& id, const Json& params);
  void notification(const std::string& method, const Json& params);

  std::map<std::string, Method, std::less<>> methods_;
  Send send_;
  Log log_;
  State state_ = State::kStarting;
  bool exited_ = false;
};

}  // namespace tarnwick::lsp
