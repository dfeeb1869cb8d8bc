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
  using Pending = std::vector<Presence>;

  // A new report, to be written out by the next flush.
  void put(const std::string& project_id, Presence report);
  // A report read back from storage at start.
  void load(const std::string& project_id, Presence report);
  void remove(const std::string& project_id, const std::string& member_id);

  std::vector<Presence> in_project(const std::string& project_id) const;

  // Reports put since the last call, by member id.
  Pending take_pending();
  // Puts back reports whose writing failed, unless a newer report or a removal came since.
  void restore_pending(Pending pending);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, Presence>> by_project_;
  std::unordered_map<std::string, Presence> pending_;  // by member id
};

}  // namespace tarnwick::board
