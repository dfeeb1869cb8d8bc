/*
 * Builds JSON text by appending to a string, without a document tree. Each string is scanned once:
 * the stretch before a character that needs escaping is copied in one piece, followed by the
 * escape.
 */
#include "json-text.h"

namespace tarnwick::board {

namespace {

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would be
// escaped as control characters.
bool needs_escape(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

void append_escape(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Plain runs are copied whole; paths rarely hold anything to escape.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(text[i])) continue;
    out.append(text, start, i - start);
    append_escape(out, text[i]);
    start = i + 1;
  }
  out.append(text, start, std::string_view::npos);
  out += '"';
}

std::string json_string_array(const std::vector<std::string>& items) {
  // Two brackets, then two quotes and a comma per item: "a" and "b" reserve 10 for the 9
  // characters written. Escapes can need more, and the string then grows by itself.
  std::size_t size = 2;
  for (const std::string& item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    append_json_string(out, item);
  }
  out += ']';
  return out;
}

}  // namespace tarnwick::board
