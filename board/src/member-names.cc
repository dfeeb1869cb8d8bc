#include "member-names.h"

#include "text-rules.h"

namespace tarnwick::board {

std::string distinct_name(const std::string& wanted, const std::unordered_set<std::string>& taken) {
  // Names stored before they were normalised still count under their NFC form.
  std::unordered_set<std::string> normal;
  for (const std::string& name : taken) normal.insert(nfc(name));
  if (!normal.contains(wanted)) return wanted;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = wanted + " (" + std::to_string(n) + ")";
    if (!normal.contains(candidate)) return candidate;
  }
}

}  // namespace tarnwick::board
