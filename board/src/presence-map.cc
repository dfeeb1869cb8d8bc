#include "presence-map.h"

#include <mutex>

namespace tarnwick::board {

void PresenceMap::put(const std::string& project_id, Presence report) {
  std::unique_lock lock(mutex_);
  pending_[report->member_id] = report;
  by_project_[project_id][report->member_id] = std::move(report);
}

void PresenceMap::load(const std::string& project_id, Presence report) {
  std::unique_lock lock(mutex_);
  by_project_[project_id][report->member_id] = std::move(report);
}

void PresenceMap::remove(const std::string& project_id, const std::string& member_id) {
  std::unique_lock lock(mutex_);
  pending_.erase(member_id);
  auto project = by_project_.find(project_id);
  if (project == by_project_.end()) return;
  project->second.erase(member_id);
  if (project->second.empty()) by_project_.erase(project);
}

std::vector<Presence> PresenceMap::in_project(const std::string& project_id) const {
  std::shared_lock lock(mutex_);
  std::vector<Presence> out;
  auto project = by_project_.find(project_id);
  if (project == by_project_.end()) return out;
  out.reserve(project->second.size());
  for (const auto& [id, report] : project->second) out.push_back(report);
  return out;
}

PresenceMap::Pending PresenceMap::take_pending() {
  std::unique_lock lock(mutex_);
  Pending out;
  out.reserve(pending_.size());
  for (auto& [id, report] : pending_) out.push_back(std::move(report));
  pending_.clear();
  return out;
}

void PresenceMap::restore_pending(Pending pending) {
  std::unique_lock lock(mutex_);
  for (Presence& report : pending) {
    if (pending_.contains(report->member_id)) continue;
    // Only a report still current gets back in line; a newer one or a removal wins.
    for (const auto& [project_id, members] : by_project_) {
      auto it = members.find(report->member_id);
      if (it == members.end()) continue;
      if (it->second == report) pending_.emplace(report->member_id, std::move(report));
      break;
    }
  }
}

}  // namespace tarnwick::board
