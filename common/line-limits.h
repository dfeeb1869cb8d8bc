#pragma once

#include <cstddef>

namespace tarnwick {

// The caps on a report's "lines" member, which the app keeps to and the board enforces.
// A file with more hunks than this counts as "whole file".
inline constexpr std::size_t kMaxHunksPerFile = 1000;
// The most bytes of compact JSON the "lines" member of one report may take.
inline constexpr std::size_t kMaxLinesBytes = 256 * 1024;
// A hunk's fingerprint: 64 bits written as lower-case hex digits.
inline constexpr std::size_t kFingerprintDigits = 16;

}  // namespace tarnwick
