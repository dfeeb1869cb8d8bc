#include "collision-history.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

namespace tarnwick::board {

std::vector<CollisionSighting> collision_sightings(const Report& report,
                                                   const std::vector<Presence>& project,
                                                   std::int64_t since_ms) {
  const std::unordered_set<std::string_view> mine(report.files.begin(), report.files.end());
  std::map<std::string_view, std::vector<std::string>> shared;
  for (const Presence& other : project) {
    if (other->member_id == report.member_id || other->seen_ms <= since_ms ||
        other->repo != report.repo) {
      continue;
    }
    for (const std::string& path : other->files) {
      if (!mine.contains(path)) continue;
      auto& names = shared[path];
      if (names.empty() || names.back() != other->name) names.push_back(other->name);
    }
  }
  std::vector<CollisionSighting> sightings;
  sightings.reserve(shared.size());
  for (auto& [path, names] : shared) {
    names.push_back(report.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    sightings.push_back({std::string(path), std::move(names)});
  }
  return sightings;
}

std::vector<FileCount> most_collided(const std::vector<CollisionEpisode>& episodes,
                                     std::size_t limit) {
  std::map<std::string_view, std::size_t> counts;
  for (const CollisionEpisode& episode : episodes) ++counts[episode.path];
  std::vector<FileCount> files;
  files.reserve(counts.size());
  for (const auto& [path, count] : counts) files.push_back({std::string(path), count});
  std::stable_sort(files.begin(), files.end(),
                   [](const FileCount& a, const FileCount& b) { return a.episodes > b.episodes; });
  if (files.size() > limit) files.resize(limit);
  return files;
}

}  // namespace tarnwick::board
