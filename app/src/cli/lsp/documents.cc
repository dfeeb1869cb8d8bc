/*
 * Keeps an open document's text in step with the editor and ties its lines to those of its base
 * version in git. apply_change() edits the text, either whole or by a range of lines and UTF-16
 * characters. read_base() fetches the base blob and remap() diffs it against the text, so that
 * to_buffer() can carry base lines into the buffer. After an edit remap() must run before
 * to_buffer(), or the spans follow the text as it was.
 */
#include "documents.h"

#include <algorithm>
#include <cctype>

#include "git.h"
#include "line-map.h"
#include "look.h"
#include "percent-decode.h"

namespace tarnwick::lsp {
namespace {

bool is_unreserved_path_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// The byte offset of a position (line, UTF-16 character) in `text`; a character past the
// line's end means its end, a line past the text's end the text's end.
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t character) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < line; ++i) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return text.size();
    at = end + 1;
  }
  std::size_t units = 0;
  // Walks whole characters, since the text is UTF-8 and the position counts UTF-16 units. With a
  // letter, a four-byte character and another letter, character 3 is reached after 1 + 2 units, at
  // byte 5. Character 2, in the middle of the pair, lands at byte 5 too.
  while (at < text.size() && text[at] != '\n' && units < character) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t bytes = 1;
    if (lead >= 0xF0) {
      bytes = 4;
    } else if (lead >= 0xE0) {
      bytes = 3;
    } else if (lead >= 0xC0) {
      bytes = 2;
    }
    units += bytes == 4 ? std::size_t{2} : std::size_t{1};
    // A sequence cut off by the end of the text must not carry the offset past it.
    at = std::min(text.size(), at + bytes);
  }
  return at;
}

std::optional<std::size_t> position_offset(std::string_view text, const nlohmann::json& position) {
  if (!position.is_object()) return std::nullopt;
  const auto line = position.find("line");
  const auto character = position.find("character");
  if (line == position.end() || character == position.end()) return std::nullopt;
  const auto line_number = position_number(*line);
  const auto character_number = position_number(*character);
  if (!line_number || !character_number) return std::nullopt;
  return offset_of(text, *line_number, *character_number);
}

}  // namespace

std::optional<std::string> path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  // "file://localhost/a" and "file:///a" name the same file.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return std::nullopt;
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file's name.
  uri = uri.substr(0, uri.find_first_of("?#"));
  auto path = percent_decode(uri);
  if (!path) return std::nullopt;
  if (path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string uri_of_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved_path_byte(byte)) {
      uri += c;
    } else {
      // Works byte by byte, high half first: a space, 0x20, gives the digits 2 and 0, so "%20". A
      // character of several bytes becomes several escapes.
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

std::optional<std::size_t> position_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::size_t>();
  // Parsed non-negative integers are stored as unsigned and were taken above; this accepts those
  // that were stored as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::size_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::size_t utf16_length(std::string_view line) {
  std::size_t units = 0;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    units += byte >= 0xF0 ? std::size_t{2} : std::size_t{1};
  }
  return units;
}

bool apply_change(std::string& text, const nlohmann::json& change) {
  if (!change.is_object()) return false;
  const auto new_text = change.find("text");
  if (new_text == change.end() || !new_text->is_string()) return false;
  const auto range = change.find("range");
  if (range == change.end()) {
    text = new_text->get<std::string>();
    return true;
  }
  if (!range->is_object() || !range->contains("start") || !range->contains("end")) return false;
  // Both offsets are measured in the text before the edit. An end before the start is refused, as
  // the unsigned length would wrap around; equal offsets make a plain insertion. All checks come
  // before the replacement, so a refused change leaves the text alone.
  const auto start = position_offset(text, (*range)["start"]);
  const auto end = position_offset(text, (*range)["end"]);
  if (!start || !end || *end < *start) return false;
  text.replace(*start, *end - *start, new_text->get_ref<const std::string&>());
  return true;
}

void Document::read_base() {
  // The grades' line numbers are those of the version the work starts from: the branch's fork
  // point with its upstream, which is HEAD unless there are commits not pushed yet.
  const std::string reference = reference_commit(work_tree);
  auto shown = git_bytes(
      work_tree,
      {"cat-file", "blob", (reference.empty() ? std::string("HEAD") : reference) + ":" + path});
  // A failed git run also ends as an empty base, not an absent one, so every line of the buffer
  // then counts as added.
  base = shown ? std::move(shown).value() : std::string();
  remap();
}

void Document::remap() {
  if (!base) return;
  // The line views last only for this call; `changes` keeps numbers, so later edits of `text`
  // cannot leave it pointing at freed memory.
  changes = diff_lines(split_lines(*base), split_lines(text));
}

LineSpan Document::to_buffer(LineSpan base_lines) const {
  return map_span(base_lines, changes, split_lines(text).size());
}

}  // namespace tarnwick::lsp
