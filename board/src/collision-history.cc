#include "collision-history.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace tarnwick::board {

std::vector<CollisionSighting> collision_sightings(const Report& report,
                                                   const std::vector<Presence>& project,
                                                   std::int64_t since_ms) {
  // Every report of the project passes here, so the lookup matters: a sorted list takes a few
  // comparisons a path, where a small unordered_set compares each path with all of its keys.
  std::vector<std::string_view> mine(report.files.begin(), report.files.end());
  std::sort(mine.begin(), mine.end());
  std::vector<std::pair<std::string_view, std::string_view>> hits;  // (path, teammate)
  for (const Presence& other : project) {
    if (other->member_id == report.member_id || other->seen_ms <= since_ms ||
        other->repo != report.repo) {
      continue;
    }
    for (const std::string& path : other->files) {
      if (std::binary_search(mine.begin(), mine.end(), std::string_view(path))) {
        hits.emplace_back(path, other->name);
      }
    }
  }
  std::sort(hits.begin(), hits.end());
  std::vector<CollisionSighting> sightings;
  for (auto hit = hits.begin(); hit != hits.end();) {
    CollisionSighting sighting{std::string(hit->first), {}};
    for (; hit != hits.end() && hit->first == sighting.path; ++hit) {
      sighting.members.emplace_back(hit->second);
    }
    sighting.members.push_back(report.name);
    std::sort(sighting.members.begin(), sighting.members.end());
    sighting.members.erase(std::unique(sighting.members.begin(), sighting.members.end()),
                           sighting.members.end());
    sightings.push_back(std::move(sighting));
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
