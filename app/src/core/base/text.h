#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);

// The non-empty pieces of `text` between the separators, in order.
std::vector<std::string> split_nonempty(std::string_view text, char separator);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// The text with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;", so that a reader of
// markup shows it as it is (quotes need no escape outside attributes).
std::string escape_markup(std::string_view text);

// The number of code points of valid UTF-8 text (of characters, for the short texts of menus).
std::size_t count_chars(std::string_view text);

// The text when it has at most `max_chars` characters (max_chars ≥ 3); otherwise its start and
// its end with "…" between them, `max_chars` characters in all, cut between code points.
// `keep_end` characters of the end are kept whole when they fit with the "…" and one more.
std::string shorten_middle(std::string_view text, std::size_t max_chars, std::size_t keep_end = 0);

// The text when it has at most `max_chars` characters (max_chars ≥ 1); otherwise its start
// and "…", `max_chars` characters in all.
std::string shorten_end(std::string_view text, std::size_t max_chars);

// Text from other people made safe for a terminal: every C0 control and DEL as "\x1b", every C1
// control and bidirectional control (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) as
// "\u202e", and each byte of an invalid UTF-8 sequence as "\xe9"; all else as it is.
std::string visible_controls(std::string_view text);

// JSON text with DEL, C1 and bidirectional controls inside its strings written as "\u0085" (a
// JSON writer escapes only the C0 controls). `json` must be valid UTF-8.
std::string escape_json_controls(std::string_view json);

}  // namespace tarnwick
