#pragma once

// The base protocol's framing: each message is a header block ("Content-Length: N", other
// headers ignored, each line ended by CR LF, the block by an empty line) and N bytes of JSON.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::lsp {

// The largest message read: a document of 32 MiB and its JSON around it. Larger ones are
// dropped without being kept in memory.
inline constexpr std::size_t kMaxMessageBytes = 32u << 20;
// A header block longer than this is not one.
inline constexpr std::size_t kMaxHeaderBytes = 8u << 10;

// What the reader found next: a message's body, or a part of the input it dropped and why.
struct Incoming {
  enum class Kind { kMessage, kDropped };
  Kind kind = Kind::kMessage;
  std::string body;  // kMessage
  std::string why;   // kDropped: "no Content-Length in the header", "a message of N bytes"…
};

// Cuts the bytes read from the editor into messages.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_body = kMaxMessageBytes) : max_body_(max_body) {}

  void feed(std::string_view bytes);
  // The next message or drop; std::nullopt until more input is needed.
  std::optional<Incoming> next();
  // Bytes held (a part of a message), for tests.
  std::size_t held() const { return buffer_.size(); }

 private:
  std::size_t max_body_;
  std::string buffer_;
  std::size_t skipping_ = 0;  // bytes of an oversized body still to drop as they come
};

// A message framed for the editor.
std::string frame(std::string_view body);

}  // namespace tarnwick::lsp
