#pragma once

// Which overlaps are news, and which of them call for a notification.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "overlaps.h"

namespace tarnwick {

// The "new overlap" rule: a (teammate, path) pair graded "same lines" is news in the first
// cycle it has that grade, and again only after a cycle without it; a pair graded "same file"
// is news in the first cycle it appears in at all (whether to tell the user is the settings'
// choice: notify_same_file).
class OverlapTracker {
 public:
  // The pairs of `overlaps` that are news, grouped by path, with their grades.
  std::vector<Overlap> update(const std::vector<Overlap>& overlaps);

 private:
  std::map<std::pair<std::string, std::string>, Grade> previous_;  // (path, teammate)
};

// The overlaps that call for a notification: the pairs graded "same lines", and with
// `same_file_too` those graded "same file" as well.
std::vector<Overlap> worth_telling(const std::vector<Overlap>& fresh, bool same_file_too);

}  // namespace tarnwick
