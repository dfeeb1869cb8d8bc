#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store.h"

namespace tarnwick::board {

// Each member's latest report, in memory, with the set of reports not yet written out.
// Readers share a lock; a report only swaps a pointer, so neither side waits on storage.
class PresenceMap {
 public:
  // Reports to write out: in full, and those of which only the seen time moved.
  struct Pending {
    std::vector<Presence> reports;
    std::vector<Presence> seen_only;
  };

  // A new report, to be written out by the next flush.
  void put(const std::string& project_id, Presence report);
  // A report read back from storage at start.
  void load(const std::string& project_id, Presence report);
  void remove(const std::string& project_id, const std::string& member_id);
  // Moves the member's kept report to seen_ms when it is still `last`; the next flush writes the
  // time alone. False when the member's report is another one, or none.
  bool refresh(const std::string& project_id, const Presence& last, std::int64_t seen_ms);

  std::vector<Presence> in_project(const std::string& project_id) const;

  // Reports put since the last call, by member id.
  Pending take_pending();
  // Puts back reports whose writing failed, unless a newer report or a removal came since.
  void restore_pending(Pending pending);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, Presence>> by_project_;
  std::unordered_map<std::string, Presence> pending_;    // by member id
  std::unordered_map<std::string, Presence> seen_only_;  // by member id, none in pending_
};

}  // namespace tarnwick::board
