/*
 * Picks the title's mark and number from the overlaps and the teammate count.
 */
#include "title.h"

#include <algorithm>

#include "cycle-status.h"

namespace tarnwick {

std::string compute_title(const std::vector<Overlap>& overlaps, std::size_t teammates,
                          bool same_lines_only) {
  // Tested first, so overlaps passed without teammates still give the clear title.
  if (teammates == 0) return kTitleClear;
  // count_if returns a signed count, so the size is made signed too.
  const auto counted = static_cast<std::size_t>(
      same_lines_only
          ? std::count_if(overlaps.begin(), overlaps.end(),
                          [](const Overlap& o) { return o.grade() == Grade::kSameLines; })
          : static_cast<std::ptrdiff_t>(overlaps.size()));
  if (counted > 0) return "\U0001F534 " + std::to_string(counted);
  return "\U0001F7E1 " + std::to_string(teammates);
}

}  // namespace tarnwick
