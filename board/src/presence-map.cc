#include "presence-map.h"

#include <mutex>

namespace tarnwick::board {

void PresenceMap::put(const MemberRecord& member, std::shared_ptr<const Report> report) {
  std::unique_lock lock(mutex_);
  pending_[member.id] = report;
  set(member, std::move(report));
}

void PresenceMap::load(const MemberRecord& member, std::shared_ptr<const Report> report) {
  std::unique_lock lock(mutex_);
  set(member, std::move(report));
}

void PresenceMap::set(const MemberRecord& member, std::shared_ptr<const Report> report) {
  Presence& slot = by_project_[member.project_id][member.id];
  if (slot.member_id.empty()) {
    slot.member_id = member.id;
    slot.name = member.name;
  }
  slot.report = std::move(report);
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
  for (const auto& [id, presence] : project->second) out.push_back(presence);
  return out;
}

PresenceMap::Pending PresenceMap::take_pending() {
  std::unique_lock lock(mutex_);
  Pending out(pending_.begin(), pending_.end());
  pending_.clear();
  return out;
}

void PresenceMap::restore_pending(Pending pending) {
  std::unique_lock lock(mutex_);
  for (auto& [member_id, report] : pending) {
    if (pending_.contains(member_id)) continue;
    // Only members still present get their report back; a removed member stays removed.
    bool present = false;
    for (const auto& [project_id, members] : by_project_) {
      auto it = members.find(member_id);
      if (it != members.end()) {
        present = it->second.report == report;
        break;
      }
    }
    if (present) pending_.emplace(member_id, std::move(report));
  }
}

}  // namespace tarnwick::board
