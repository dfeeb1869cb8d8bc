/*
 * Finds the files that several members of a project have changed, and ranks paths by how often
 * that happened. A report's paths are reduced to sorted hash keys, which collision_sightings()
 * merges against each teammate's keys before grouping the matches by path. most_collided() works
 * separately, on episodes already recorded.
 */
#include "collision-history.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

namespace tarnwick::board {

std::vector<PathKey> path_keys(const std::vector<std::string>& files) {
  std::vector<PathKey> keys;
  keys.reserve(files.size());
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    keys.push_back({hash(files[i]), static_cast<std::uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<CollisionSighting> collision_sightings(const Report& report,
                                                   const std::vector<Presence>& project,
                                                   std::int64_t since_ms) {
  // Every report of the project passes here, and paths share long prefixes: comparing the
  // paths themselves costs more than all the rest of a report. Two sorted lists of hashes meet
  // in one pass, and only a matching hash compares its paths.
  std::vector<PathKey> made;
  auto keys_of = [&made](const Report& r) -> const std::vector<PathKey>& {
    // Stored keys are used only when there is one for each file; otherwise they are worked out
    // here into `made`.
    if (r.path_keys.size() == r.files.size()) return r.path_keys;
    made = path_keys(r.files);
    return made;
  };
  // A copy, not a reference: keys_of may answer with `made`, which the next call for a teammate
  // without stored keys overwrites.
  const std::vector<PathKey> mine = keys_of(report);
  std::vector<std::pair<std::string_view, std::string_view>> hits;  // (path, teammate)
  for (const Presence& other : project) {
    if (other->member_id == report.member_id || other->seen_ms <= since_ms ||
        other->repo != report.repo) {
      continue;
    }
    const std::vector<PathKey>& theirs = keys_of(*other);
    auto a = mine.begin();
    auto b = theirs.begin();
    while (a != mine.end() && b != theirs.end()) {
      if (a->hash < b->hash) {
        ++a;
      } else if (b->hash < a->hash) {
        ++b;
      } else {
        // Equal hashes: compare every pair of paths that carry this hash.
        auto a_end = a;
        while (a_end != mine.end() && a_end->hash == a->hash) ++a_end;
        auto b_end = b;
        while (b_end != theirs.end() && b_end->hash == b->hash) ++b_end;
        for (auto x = a; x != a_end; ++x) {
          for (auto y = b; y != b_end; ++y) {
            // The index leads from a key back to its path. Comparing the text keeps two different
            // paths with the same hash from counting as a collision.
            const std::string& path = other->files[y->index];
            if (report.files[x->index] == path) hits.emplace_back(path, other->name);
          }
        }
        a = a_end;
        b = b_end;
      }
    }
  }
  // Sorting brings equal paths together for the grouping below. If Cy's report meets (a.cc, Bo),
  // (a.cc, Al) and (b.cc, Bo), the result is a.cc with Al, Bo, Cy and b.cc with Bo, Cy.
  std::sort(hits.begin(), hits.end());
  std::vector<CollisionSighting> sightings;
  for (auto hit = hits.begin(); hit != hits.end();) {
    CollisionSighting sighting{std::string(hit->first), {}};
    for (; hit != hits.end() && hit->first == sighting.path; ++hit) {
      sighting.members.emplace_back(hit->second);
    }
    sighting.members.push_back(report.name);
    std::sort(sighting.members.begin(), sighting.members.end());
    // A name can come up twice, for instance when two members share it; it is listed once.
    sighting.members.erase(std::unique(sighting.members.begin(), sighting.members.end()),
                           sighting.members.end());
    sightings.push_back(std::move(sighting));
  }
  return sightings;
}

std::vector<FileCount> most_collided(const std::vector<CollisionEpisode>& episodes,
                                     std::size_t limit) {
  // The map hands the paths out in order and the stable sort below keeps that order among equal
  // counts: a 2, b 2, c 5 becomes c, a, b.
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
