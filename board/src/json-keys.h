#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace tarnwick::board {

// Tracks the keys of every open object while a SAX parser walks a document, so that a key
// given twice in one object can be refused (nlohmann::json would keep only the last one).
class KeyTracker {
 public:
  void open_object() { open_.emplace_back(); }
  void open_array() { open_.emplace_back(); }
  void close() {
    if (!open_.empty()) open_.pop_back();
  }
  // False when the innermost object already holds `key`.
  bool add(const std::string& key) { return open_.empty() || open_.back().insert(key).second; }

 private:
  std::vector<std::unordered_set<std::string>> open_;
};

}  // namespace tarnwick::board
