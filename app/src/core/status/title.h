#pragma once

#include <string>
#include <vector>

#include <cstddef>

namespace tarnwick {

inline constexpr const char* kTitleClear = "\U0001F7E2";          // 🟢
inline constexpr const char* kTitleUnreachable = "\u26AA\uFE0F";  // ⚪️

// "🟢" without teammates; "🔴 N" for N collisions (each path a teammate lists that the user has
// changed too, every time it is listed); otherwise "🟡 N" for N teammates.
std::string compute_title(std::size_t collisions, std::size_t teammates);

}  // namespace tarnwick
