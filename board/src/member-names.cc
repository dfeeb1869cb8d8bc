#include "member-names.h"

namespace tarnwick::board {

std::string distinct_name(const std::string& wanted, const std::unordered_set<std::string>& taken) {
  if (!taken.contains(wanted)) return wanted;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = wanted + " (" + std::to_string(n) + ")";
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace tarnwick::board
