/*
 * Carries JSON objects, one per line, both ways over a non-blocking socket driven by the GLib main
 * loop. Incoming bytes gather in a buffer until a newline completes a message for the handler;
 * outgoing text is written at once, and what the socket refuses waits for a writable source. End
 * of file, a socket error or a malformed line closes the channel, which then reports it once.
 */
#include "message-channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <glib-unix.h>

namespace tarnwick {
namespace {

// Far above any message the two ends exchange; a longer line means a broken peer.
constexpr std::size_t kLongestLine = 64u << 20;

}  // namespace

MessageChannel::MessageChannel(int fd, OnMessage on_message, OnClosed on_closed)
    : fd_(fd), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  read_source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               on_readable, this);
}

MessageChannel::~MessageChannel() {
  *alive_ = false;
  // The sources hold a raw pointer to this object, so they must go before it does.
  if (read_source_ != 0) g_source_remove(read_source_);
  if (write_source_ != 0) g_source_remove(write_source_);
  if (fd_ >= 0) close(fd_);
}

void MessageChannel::send(const nlohmann::json& message) {
  if (fd_ < 0) return;
  // Without indentation the dump escapes newlines inside strings, so the one added below ends the
  // message. Invalid UTF-8 is replaced instead of throwing.
  out_ += message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out_ += '\n';
  // A pending write source means earlier bytes still wait; appending alone keeps the order.
  if (write_source_ == 0 && !flush()) close_channel();
}

gboolean MessageChannel::on_readable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<MessageChannel*>(data);
  const std::shared_ptr<bool> alive = self->alive_;
  // Lines that arrived before the other end went away are still delivered.
  const bool still_open = self->read_available();
  const bool delivered = self->deliver_lines();
  // The handler may have destroyed the channel, so the shared flag is tested before any member is
  // touched.
  if (!*alive || self->fd_ < 0) return G_SOURCE_REMOVE;
  if (still_open && delivered) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE drops this source, so the id is cleared first to keep close_channel
  // from removing it again.
  self->read_source_ = 0;
  self->close_channel();
  return G_SOURCE_REMOVE;
}

gboolean MessageChannel::on_writable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<MessageChannel*>(data);
  if (self->flush() && !self->out_.empty()) return G_SOURCE_CONTINUE;
  self->write_source_ = 0;
  if (!self->out_.empty()) self->close_channel();
  return G_SOURCE_REMOVE;
}

// False when the other end has gone.
bool MessageChannel::read_available() {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0) {
      in_.append(buffer, static_cast<std::size_t>(got));
      if (in_.size() > kLongestLine + sizeof buffer) return false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// False when a line is not a JSON object, or when a handler closed or destroyed the channel.
bool MessageChannel::deliver_lines() {
  const std::shared_ptr<bool> alive = alive_;
  std::size_t start = 0;
  for (std::size_t end; (end = in_.find('\n', start)) != std::string::npos; start = end + 1) {
    // Parsing without exceptions turns bad text into a discarded value, which is not an object.
    nlohmann::json message =
        nlohmann::json::parse(std::string_view(in_).substr(start, end - start), nullptr, false);
    if (!message.is_object()) return false;
    on_message_(message);
    if (!*alive || fd_ < 0) return false;
  }
  // Keeps the unfinished tail: from "{}\n{" the first three bytes go and "{" waits for more.
  in_.erase(0, start);
  return in_.size() <= kLongestLine;
}

// Writes what the socket takes now; false when the other end has gone.
bool MessageChannel::flush() {
  while (!out_.empty()) {
    const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      out_.erase(0, static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (write_source_ == 0) write_source_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
      return true;
    }
    return false;
  }
  return true;
}

void MessageChannel::close_channel() {
  if (fd_ < 0) return;
  if (read_source_ != 0) g_source_remove(std::exchange(read_source_, 0));
  if (write_source_ != 0) g_source_remove(std::exchange(write_source_, 0));
  close(std::exchange(fd_, -1));
  out_.clear();
  // Comes last, with the state already cleared, so a repeated close returns early.
  if (on_closed_) on_closed_();
}

}  // namespace tarnwick
