/*
 * Builds the status for the three ways a cycle can end: an answered peer query, no answer from the
 * board, and a failed look at the working copy.
 */
#include "cycle-status.h"

#include <utility>

#include "title.h"

namespace tarnwick {

CycleStatus read_status(const LocalChanges& mine, const nlohmann::json& peers,
                        const GradingOptions& options) {
  PeerReading reading = read_overlaps(mine, peers, options.versions);
  CycleStatus status;
  status.teammates = std::move(reading.teammates);
  status.overlaps = std::move(reading.overlaps);
  status.collisions = reading.collisions;
  status.same_line_collisions = reading.same_line_collisions;
  status.versions_missing = reading.versions_missing;
  // Counts from status, since the teammates were moved out of reading above.
  status.title =
      compute_title(options.count_same_lines_only ? status.same_line_collisions : status.collisions,
                    status.teammates.size());
  return status;
}

CycleStatus unreachable_status(std::string why) {
  CycleStatus status;
  status.title = kTitleUnreachable;
  status.reachable = false;
  status.board_failure = std::move(why);
  return status;
}

// Leaves reachable true, so a non-empty `why` is the only thing that makes current() false here.
CycleStatus look_failed_status(std::string why) {
  CycleStatus status;
  status.title = kTitleUnreachable;
  status.look_failure = std::move(why);
  return status;
}

}  // namespace tarnwick
