#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

inline constexpr const char* kTitleClear = "\U0001F7E2";          // 🟢
inline constexpr const char* kTitleUnreachable = "\u26AA\uFE0F";  // ⚪️

// "🟢", "🟡 N" (peers) or "🔴 N" (collisions) from this cycle's dirty files and the answer's
// "peers" member (a null value when the answer had none).
std::string compute_title(const std::vector<std::string>& files, const nlohmann::json& peers);

}  // namespace tarnwick
