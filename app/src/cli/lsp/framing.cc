/*
 * Cuts a stream of bytes into message bodies by their Content-Length, and puts that header before
 * outgoing ones. feed() adds bytes to the buffer and next() takes one message or one drop from its
 * front, so the caller repeats next() until it gives nothing. Input that cannot be framed is
 * reported as a drop and reading goes on. The body of an oversized message is never collected:
 * skipping_ counts what is still to come, and feed() discards it first.
 */
#include "framing.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarnwick::lsp {
namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The Content-Length of a header block (without its final empty line), or why there is none.
std::optional<std::size_t> content_length(std::string_view headers, std::string& why) {
  std::optional<std::size_t> length;
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    // The last line has no CR LF of its own, because the block was cut before its ending; `end` is
    // then npos and substr takes the rest.
    const std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      why = "a header line without a colon";
      return std::nullopt;
    }
    if (lower(trimmed(line.substr(0, colon))) != "content-length") continue;
    const std::string_view value = trimmed(line.substr(colon + 1));
    std::size_t n = 0;
    const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole value: "12a", "-5" and a number too large for size_t are all
    // refused. A repeated header passes below if it gives the same number.
    if (value.empty() || error != std::errc() || rest != value.data() + value.size()) {
      why = "a Content-Length that is not a number";
      return std::nullopt;
    }
    if (length && *length != n) {
      why = "two different Content-Length headers";
      return std::nullopt;
    }
    length = n;
  }
  if (!length) why = "no Content-Length in the header";
  return length;
}

}  // namespace

void MessageReader::feed(std::string_view bytes) {
  if (skipping_ > 0) {
    const std::size_t dropped = std::min(skipping_, bytes.size());
    skipping_ -= dropped;
    bytes.remove_prefix(dropped);
  }
  buffer_.append(bytes);
}

std::optional<Incoming> MessageReader::next() {
  if (skipping_ > 0) return std::nullopt;
  const std::size_t end = buffer_.find(kEnd);
  if (end == std::string::npos) {
    // The separator has 4 bytes, so the last 3 may be its beginning, with the rest in the next
    // feed.
    if (buffer_.size() <= kMaxHeaderBytes) return std::nullopt;
    // No header block ends here: keep only what may start one.
    buffer_.erase(0, buffer_.size() - (kEnd.size() - 1));
    return Incoming{Incoming::Kind::kDropped, {}, "input that is not a header block"};
  }
  std::string why;
  const auto length = content_length(std::string_view(buffer_).substr(0, end), why);
  const std::size_t body_at = end + kEnd.size();
  if (!length) {
    // Without a length the body's end is unknown, so only the header block goes and reading
    // resumes right behind it.
    buffer_.erase(0, body_at);
    return Incoming{Incoming::Kind::kDropped, {}, why};
  }
  if (*length > max_body_) {
    // With a length of 100 and 30 body bytes already here, the 30 are erased and 70 are left to
    // skip. Bytes of a following message that are already in the buffer stay.
    const std::size_t here = std::min(*length, buffer_.size() - body_at);
    skipping_ = *length - here;
    buffer_.erase(0, body_at + here);
    return Incoming{Incoming::Kind::kDropped,
                    {},
                    "a message of " + std::to_string(*length) + " bytes, more than " +
                        std::to_string(max_body_)};
  }
  // Nothing is consumed while the body is incomplete; the header is read again on the next call.
  if (buffer_.size() - body_at < *length) return std::nullopt;
  Incoming message{Incoming::Kind::kMessage, buffer_.substr(body_at, *length), {}};
  buffer_.erase(0, body_at + *length);
  return message;
}

std::string frame(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace tarnwick::lsp
