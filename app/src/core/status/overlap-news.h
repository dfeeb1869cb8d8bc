#pragma once

// Which overlaps call for a notification.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "overlaps.h"

namespace tarnwick {

// At most one notification per file and teammate per episode (the cycles in a row in which the
// teammate shares the file): a (path, teammate) pair is news the first time in its episode
// that its grade is worth telling: "same lines", and with `same_file_too` any other grade
// ("same file", "same change as yours", "versions differ") as well.
class OverlapTracker {
 public:
  // The pairs of `overlaps` that are news, grouped by path, with their grades.
  std::vector<Overlap> update(const std::vector<Overlap>& overlaps, bool same_file_too);

 private:
  std::map<std::pair<std::string, std::string>, bool> told_;  // (path, teammate) -> told
};

}  // namespace tarnwick
