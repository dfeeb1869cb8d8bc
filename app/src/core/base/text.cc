/*
 * Handles UTF-8 text for display, terminals, JSON and markup. The functions that must know code
 * points walk the text with decode_at, whose sign tells well-formed sequences from ill-formed ones
 * and whose size says how far to move on. Since it is never 0, those loops always advance. Each
 * public function decides for itself what happens to ill-formed bytes: escaped, copied, replaced
 * or taken as the end of trimming.
 */
#include "text.h"

#include <cstdint>

namespace tarnwick {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at `pos`, or the length of its longest valid
// prefix negated (at least -1) when it is ill-formed. `cp` receives the code point.
int decode_at(std::string_view s, size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0Fu;
    // The narrowed range of the second byte shuts out overlong forms (after 0xE0 and 0xF0),
    // surrogates (after 0xED) and values above U+10FFFF (after 0xF4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < need; ++k) {
    const size_t at = pos + static_cast<size_t>(k);
    // The k bytes before this one were valid: E2 82 at the end of the text gives -2.
    if (at >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[at]);
    const unsigned char min = k == 1 ? lo : static_cast<unsigned char>(0x80);
    const unsigned char max = k == 1 ? hi : static_cast<unsigned char>(0xBF);
    if (b < min || b > max) return -k;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return need;
}

// Start of the code point that ends just before `end` (end > 0), assuming valid UTF-8 there.
size_t previous_start(std::string_view s, size_t end) {
  // Steps back over at most three continuation bytes, as a sequence has no more than four bytes.
  size_t start = end - 1;
  int steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u) {
    --start;
    ++steps;
  }
  return start;
}

// Byte offset of the code point `n` characters from the start (the size when fewer).
size_t offset_of_char(std::string_view s, size_t n) {
  size_t pos = 0;
  for (; pos < s.size() && n > 0; --n) {
    char32_t cp = 0;
    const int len = decode_at(s, pos, cp);
    pos += static_cast<size_t>(len > 0 ? len : -len);
  }
  return pos;
}

// C1 controls and the code points with the Bidi_Control property.
bool is_hidden_control(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// "\x1b" for a byte, "\u202e" for a code point below U+10000: `digits` lower-case hex digits.
void append_escape(std::string& out, char kind, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Highest digit first: 0x1b with two digits uses shifts 4 and 0, giving "1" and "b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xFu];
}

}  // namespace

// Newline and tab are escaped as well, so the result stays on one line. Backslashes already in the
// text are left alone, so the escapes cannot be reliably turned back.
std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const int len = decode_at(text, pos, cp);
    if (len < 0) {
      for (int k = 0; k < -len; ++k)
        append_escape(out, 'x', static_cast<unsigned char>(text[pos + static_cast<size_t>(k)]), 2);
      pos += static_cast<size_t>(-len);
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      append_escape(out, 'x', static_cast<unsigned>(cp), 2);
    } else if (is_hidden_control(cp)) {
      append_escape(out, 'u', static_cast<unsigned>(cp), 4);
    } else {
      out.append(text.substr(pos, static_cast<size_t>(len)));
    }
    pos += static_cast<size_t>(len);
  }
  return out;
}

std::string escape_json_controls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t pos = 0; pos < json.size();) {
    char32_t cp = 0;
    const int len = decode_at(json, pos, cp);
    const size_t step = static_cast<size_t>(len > 0 ? len : -len);
    // Outside strings a JSON text holds only ASCII without DEL, so these are inside strings.
    if (len > 0 && (cp == 0x7F || is_hidden_control(cp))) {
      append_escape(out, 'u', static_cast<unsigned>(cp), 4);
    } else {
      out.append(json.substr(pos, step));
    }
    pos += step;
  }
  return out;
}

// Returns a view into `text`, which must outlive it. Ill-formed bytes end the trimming on either
// side.
std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const int len = decode_at(text, begin, cp);
    if (len < 0 || !is_white_space(cp)) break;
    begin += static_cast<size_t>(len);
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = previous_start(text, end);
    char32_t cp = 0;
    const int len = decode_at(text, start, cp);
    // A length that does not reach `end` means stray bytes follow the character, so it is not the
    // last one.
    if (len < 0 || start + static_cast<size_t>(len) != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Puts one U+FFFD for each ill-formed prefix, not for each byte: E2 82 41 becomes U+FFFD and "A".
std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const int len = decode_at(bytes, pos, cp);
    if (len > 0) {
      out.append(bytes.substr(pos, static_cast<size_t>(len)));
      pos += static_cast<size_t>(len);
    } else {
      out.append("\xEF\xBF\xBD");
      pos += static_cast<size_t>(-len);
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points in
// valid UTF-8.
std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u ? 1 : 0;
  return chars;
}

// `max_chars` must be at least 1, as the "…" takes one. The cuts fall between code points.
std::string shorten_middle(std::string_view text, std::size_t max_chars, std::size_t keep_end) {
  const std::size_t chars = count_chars(text);
  if (chars <= max_chars) return std::string(text);
  const std::size_t room = max_chars - 1;  // less the "…"
  // `keep_end` is used only if two or more characters are left for the head. With room 9, a
  // `keep_end` of 3 gives 6 + 3; 8 is too many, so the split is 5 + 4.
  std::size_t tail = keep_end > 0 && keep_end + 1 < room ? keep_end : room / 2;
  const std::size_t head = room - tail;
  std::string out(text.substr(0, offset_of_char(text, head)));
  out += "\u2026";
  out += text.substr(offset_of_char(text, chars - tail));
  return out;
}

// Needs `max_chars` of at least 1; the "…" is counted in it.
std::string shorten_end(std::string_view text, std::size_t max_chars) {
  if (count_chars(text) <= max_chars) return std::string(text);
  std::string out(text.substr(0, offset_of_char(text, max_chars - 1)));
  out += "\u2026";
  return out;
}

// Quotes pass unchanged, so the result suits element text, not quoted attribute values.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Empty parts are dropped: "a,,b," split at the comma gives "a" and "b".
std::vector<std::string> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace tarnwick
