#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::board {

// Appends `text` (valid UTF-8) as a JSON string literal: quotes, backslashes and control
// characters escaped, everything else as it is, the same text nlohmann::json::dump() writes.
void append_json_string(std::string& out, std::string_view text);

// A JSON array of strings, e.g. ["a","b"].
std::string json_string_array(const std::vector<std::string>& items);

}  // namespace tarnwick::board
