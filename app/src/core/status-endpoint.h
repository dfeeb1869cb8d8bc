#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace tarnwick {

// A running reporter's answer to `tarnwick status`: a Unix socket in the user's runtime folder,
// one per settings file, that hands each connecting process of the same user the current status
// document and closes the connection. No token crosses it. A lock beside the socket lets one
// reporter per settings file hold it.
class StatusEndpoint {
 public:
  // Why no endpoint was opened; `taken` when another reporter holds the settings file's lock.
  struct Failure {
    std::string message;
    bool taken = false;
  };

  // The answer for one connection, built on the endpoint's thread; std::nullopt when there is
  // nothing to tell yet (the connection is closed without a word).
  using Answer = std::function<std::optional<std::string>()>;

  // Takes the settings file's lock in `folder` (made with mode 0700) and listens until
  // destroyed. Fails when another reporter holds the lock for that file or no socket can be
  // made; the error says which.
  static Result<std::unique_ptr<StatusEndpoint>, Failure> open(const std::string& folder,
                                                               const std::string& settings_file,
                                                               Answer answer);
  ~StatusEndpoint();
  StatusEndpoint(const StatusEndpoint&) = delete;
  StatusEndpoint& operator=(const StatusEndpoint&) = delete;

 private:
  struct Impl;
  explicit StatusEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The folder of the sockets: $XDG_RUNTIME_DIR/com.quillfen.tarnwick/reporters, or under the
// user's cache folder when XDG_RUNTIME_DIR is not set.
std::string reporter_socket_folder();

// Whether a reporter holds the lock for `settings_file` in `folder`.
bool reporter_holds(const std::string& folder, const std::string& settings_file);

// Asks every reporter listening in `folder` and gives their answers' texts; takes at most
// `patience` in all. Sockets left behind by reporters that ended, and sockets of processes of
// other users, are skipped. A folder that is not this user's alone (owner, mode 0700) is not
// asked at all; why goes to `distrust` when given.
std::vector<std::string> ask_reporters(const std::string& folder,
                                       std::chrono::milliseconds patience,
                                       std::string* distrust = nullptr);

}  // namespace tarnwick
