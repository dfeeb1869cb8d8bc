#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "outcome.h"

namespace tarnwick::board {

constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxRepoBytes = 1024;
constexpr std::size_t kMaxBranchBytes = 1024;
constexpr std::size_t kMaxPathBytes = 4096;

// A member name as it is kept and compared: NFC, at most kMaxNameChars characters, without
// control, format (zero-width, bidirectional controls) or unassigned characters, and without
// letters of two of the Latin, Greek and Cyrillic scripts (look-alikes such as "о" for "o").
// bad_request naming `field` otherwise.
Outcome<std::string> member_name(std::string_view text, std::string_view field);

// The NFC form of valid UTF-8 text; the text itself when it is not valid UTF-8.
std::string nfc(std::string_view text);

// bad_request naming `field` when `text` is longer than `max_bytes`.
Done within_bytes(std::string_view text, std::size_t max_bytes, std::string_view field);

}  // namespace tarnwick::board
