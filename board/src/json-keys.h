#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnwick::board {

// Deeper than this, a request body is refused: no call takes more than a few levels, and each
// level costs the parser memory.
inline constexpr std::size_t kMaxJsonDepth = 32;
inline constexpr const char* kTooDeep = "The request body nests deeper than 32 levels";

// Tracks the keys of every open object while a SAX parser walks a document, so that a key
// given twice in one object can be refused (nlohmann::json would keep only the last one).
// An array costs a bit per level; an object its set of keys.
class KeyTracker {
 public:
  // False past kMaxJsonDepth: the document is to be refused.
  bool open_object() {
    if (kinds_.size() >= kMaxJsonDepth) return false;
    kinds_.push_back(true);
    objects_.emplace_back();
    return true;
  }
  bool open_array() {
    if (kinds_.size() >= kMaxJsonDepth) return false;
    kinds_.push_back(false);
    return true;
  }
  void close() {
    if (kinds_.empty()) return;
    if (kinds_.back()) objects_.pop_back();
    kinds_.pop_back();
  }
  // False when the innermost object already holds `key`.
  bool add(const std::string& key) {
    return objects_.empty() || objects_.back().insert(key).second;
  }

 private:
  std::vector<bool> kinds_;  // per open level: an object (true) or an array
  std::vector<std::unordered_set<std::string>> objects_;
};

}  // namespace tarnwick::board
