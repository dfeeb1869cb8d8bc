#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

namespace tarnwick::board {

// `files` hashed and sorted, for Report::path_keys.
std::vector<PathKey> path_keys(const std::vector<std::string>& files);

// The paths of `report` that other members of its project, reporting on the same repository
// after `since_ms`, have changed too, each with every name involved. Sorted by path.
std::vector<CollisionSighting> collision_sightings(const Report& report,
                                                   const std::vector<Presence>& project,
                                                   std::int64_t since_ms);

struct FileCount {
  std::string path;
  std::size_t episodes = 0;
};

// The paths found in most episodes, most first (ties by path), at most `limit`.
std::vector<FileCount> most_collided(const std::vector<CollisionEpisode>& episodes,
                                     std::size_t limit);

}  // namespace tarnwick::board
