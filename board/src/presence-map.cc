/*
 * Keeps the current report of each member under its project and queues what storage has yet to
 * receive. A flush takes the queues with take_pending() and hands them to restore_pending() if the
 * writing failed; new reports may come in between. The maps hold pointers to the same reports, so
 * comparing pointers tells whether a report is still the current one. One lock guards all three
 * maps.
 */
#include "presence-map.h"

#include <mutex>

namespace tarnwick::board {

void PresenceMap::put(const std::string& project_id, Presence report) {
  std::unique_lock lock(mutex_);
  // The full write carries the seen time too, so a member stands in one of the two queues at most.
  seen_only_.erase(report->member_id);
  pending_[report->member_id] = report;
  // Comes last, because it moves `report` away.
  by_project_[project_id][report->member_id] = std::move(report);
}

void PresenceMap::load(const std::string& project_id, Presence report) {
  std::unique_lock lock(mutex_);
  by_project_[project_id][report->member_id] = std::move(report);
}

void PresenceMap::remove(const std::string& project_id, const std::string& member_id) {
  std::unique_lock lock(mutex_);
  pending_.erase(member_id);
  seen_only_.erase(member_id);
  auto project = by_project_.find(project_id);
  if (project == by_project_.end()) return;
  project->second.erase(member_id);
  if (project->second.empty()) by_project_.erase(project);
}

bool PresenceMap::refresh(const std::string& project_id, const Presence& last,
                          std::int64_t seen_ms) {
  std::unique_lock lock(mutex_);
  auto project = by_project_.find(project_id);
  if (project == by_project_.end()) return false;
  auto kept = project->second.find(last->member_id);
  if (kept == project->second.end() || kept->second != last) return false;
  last->seen_ms = seen_ms;
  // A report waiting in pending_ is this same one and takes the new time with it.
  if (!pending_.contains(last->member_id)) seen_only_.insert_or_assign(last->member_id, last);
  return true;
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
  out.reports.reserve(pending_.size());
  for (auto& [id, report] : pending_) out.reports.push_back(std::move(report));
  pending_.clear();
  out.seen_only.reserve(seen_only_.size());
  for (auto& [id, report] : seen_only_) out.seen_only.push_back(std::move(report));
  seen_only_.clear();
  return out;
}

void PresenceMap::restore_pending(Pending pending) {
  std::unique_lock lock(mutex_);
  // Only a report still current gets back in line; a newer one or a removal wins.
  auto current = [&](const Presence& report) {
    // The first project with this member decides, so a member id is taken to be in one project
    // only.
    for (const auto& [project_id, members] : by_project_) {
      auto it = members.find(report->member_id);
      if (it != members.end()) return it->second == report;
    }
    return false;
  };
  for (Presence& report : pending.reports) {
    if (pending_.contains(report->member_id) || !current(report)) continue;
    // A refresh() during the failed write queued the time alone; the full report covers it.
    seen_only_.erase(report->member_id);
    pending_.emplace(report->member_id, std::move(report));
  }
  for (Presence& report : pending.seen_only) {
    if (pending_.contains(report->member_id) || !current(report)) continue;
    seen_only_.emplace(report->member_id, std::move(report));
  }
}

}  // namespace tarnwick::board
