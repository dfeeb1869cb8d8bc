/*
 * Brings text to NFC and holds it to the rules for names and byte lengths. Both nfc and
 * member_name go through one utf8proc call, whose failure means invalid UTF-8: nfc then hands back
 * its input, while member_name refuses. member_name next walks the normalised text once, code
 * point by code point, and stops at the first rule broken. No state is kept between calls.
 */
#include "text-rules.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace tarnwick::board {
namespace {

enum class Script { none, latin, greek, cyrillic };

// The ranges are whole blocks and take in non-letters too, such as "[" (0x5B), so member_name asks
// only after is_letter. A letter outside them gives none and may stand beside any script.
Script script_of(utf8proc_int32_t c) {
  if ((c >= 0x41 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF)) return Script::latin;
  if ((c >= 0x370 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF)) return Script::greek;
  if (c >= 0x400 && c <= 0x52F) return Script::cyrillic;
  return Script::none;
}

bool refused_category(utf8proc_category_t category) {
  switch (category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Relies on utf8proc numbering its five letter categories in a row, from LU to LO.
bool is_letter(utf8proc_category_t category) {
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

// utf8proc allocates the result with malloc, hence std::free as the deleter. A negative size is an
// error code, turned into null here.
std::unique_ptr<char, decltype(&std::free)> nfc_or_null(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  const auto size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (size < 0) {
    std::free(out);
    out = nullptr;
  }
  return {reinterpret_cast<char*>(out), &std::free};
}

}  // namespace

std::string nfc(std::string_view text) {
  auto normalized = nfc_or_null(text);
  return normalized ? std::string(normalized.get()) : std::string(text);
}

Outcome<std::string> member_name(std::string_view text, std::string_view field) {
  const std::string name(field);
  // NUL would end the normalised copy early; it is a control character anyway.
  if (text.find('\0') != std::string_view::npos) {
    return fail(Fault::bad_request, name + " must not hold control or invisible characters");
  }
  auto normalized = nfc_or_null(text);
  if (!normalized) return fail(Fault::bad_request, name + " must be valid UTF-8");
  const std::string_view result(normalized.get());

  std::size_t chars = 0;
  Script seen = Script::none;
  for (std::size_t at = 0; at < result.size();) {
    utf8proc_int32_t c = 0;
    // The text came out of utf8proc_map, so it decodes cleanly and each step moves on by at least
    // one byte.
    at += static_cast<std::size_t>(
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(result.data()) + at,
                         static_cast<utf8proc_ssize_t>(result.size() - at), &c));
    // Counts code points after composing: "e" followed by U+0301 is one. The 100th passes, the
    // 101st is refused.
    if (++chars > kMaxNameChars) {
      return fail(Fault::bad_request,
                  name + " must be at most " + std::to_string(kMaxNameChars) + " characters");
    }
    const utf8proc_category_t category = utf8proc_category(c);
    if (refused_category(category)) {
      return fail(Fault::bad_request, name + " must not hold control or invisible characters");
    }
    if (!is_letter(category)) continue;
    const Script script = script_of(c);
    if (script == Script::none) continue;
    if (seen != Script::none && seen != script) {
      return fail(Fault::bad_request, name + " mixes letters of Latin, Greek or Cyrillic script");
    }
    seen = script;
  }
  return std::string(result);
}

Done within_bytes(std::string_view text, std::size_t max_bytes, std::string_view field) {
  if (text.size() <= max_bytes) return done();
  return fail(Fault::bad_request,
              std::string(field) + " must be at most " + std::to_string(max_bytes) + " bytes");
}

}  // namespace tarnwick::board
