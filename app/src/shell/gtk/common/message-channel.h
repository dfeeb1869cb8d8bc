#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace tarnwick {

// One end of a connected local socket between the program and its settings window's process,
// carrying JSON objects, one per line, in both directions on the GLib main loop. Sending never
// blocks: what the socket does not take now is written when it can.
class MessageChannel {
 public:
  using OnMessage = std::function<void(const nlohmann::json& message)>;
  using OnClosed = std::function<void()>;

  // Takes ownership of `fd`. `on_closed` runs once, when the other end goes away or sends
  // something that is not a message; neither callback runs after the channel is destroyed.
  MessageChannel(int fd, OnMessage on_message, OnClosed on_closed);
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  void send(const nlohmann::json& message);
  bool open() const { return fd_ >= 0; }

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);
  bool read_available();
  bool deliver_lines();
  bool flush();
  void close_channel();

  int fd_ = -1;
  OnMessage on_message_;
  OnClosed on_closed_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string in_;
  std::string out_;
  // Set while this object lives; a callback that destroys the channel clears it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnwick
