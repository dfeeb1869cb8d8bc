#pragma once

#include <string>
#include <vector>

#include <cstddef>

namespace tarnwick {

inline constexpr const char* kTitleClear = "\U0001F7E2";          // 🟢
inline constexpr const char* kTitleUnreachable = "\u26AA\uFE0F";  // ⚪️

struct Overlap;

// "🟢" without teammates; "🔴 N" where N counts the user's files that teammates change too
// (with `same_lines_only`, only those graded "same lines"); otherwise "🟡 N" for N teammates.
// The live status lists the same overlaps, so the two numbers always agree.
std::string compute_title(const std::vector<Overlap>& overlaps, std::size_t teammates,
                          bool same_lines_only);

}  // namespace tarnwick
