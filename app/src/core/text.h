#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace tarnwick
