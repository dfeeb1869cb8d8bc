#pragma once

#include <string>
#include <unordered_set>

namespace tarnwick::board {

// The wanted name if it is free, else the first free of "name (2)", "name (3)", ...
std::string distinct_name(const std::string& wanted, const std::unordered_set<std::string>& taken);

}  // namespace tarnwick::board
