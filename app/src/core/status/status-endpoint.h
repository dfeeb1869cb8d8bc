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
//
// Beside it, a second socket ("KEY.watch") for those who follow the status (the language
// server, `tarnwick status --watch`): it sends the current document at once, then each one that
// differs after changed(), each as one line, and keeps the connection until either side
// closes it.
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

  // The status may have changed: the answer is taken again on the endpoint's thread and sent
  // to the followers it differs for. Cheap and safe from any thread.
  void changed();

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

// A reporter's status documents as they change, read from its "KEY.watch" socket.
class StatusSubscription {
 public:
  // Follows each reporter in `folder` in turn and keeps the first whose first document
  // `wanted` accepts; nullptr when none does within `patience`.
  static std::unique_ptr<StatusSubscription> follow(
      const std::string& folder, const std::function<bool(const std::string&)>& wanted,
      std::chrono::milliseconds patience);
  ~StatusSubscription();
  StatusSubscription(const StatusSubscription&) = delete;
  StatusSubscription& operator=(const StatusSubscription&) = delete;

  // The document `wanted` accepted.
  const std::string& first() const { return first_; }
  // Readable when read() has something: documents, or the end.
  int wait_handle() const { return fd_; }
  // The documents that arrived complete since the last call, oldest first; std::nullopt once the
  // reporter has gone (or sent a line past any real document's size).
  std::optional<std::vector<std::string>> read();

 private:
  StatusSubscription(int fd, std::string first, std::string rest);
  int fd_;
  std::string first_;
  std::string buffer_;
};

}  // namespace tarnwick
