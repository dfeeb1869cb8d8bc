#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store-columns.h"
#include "store.h"

namespace tarnwick::board {

// An open collision episode seen again with the same members is written at most this often, in
// the board's time: a company's colliding members would otherwise cost a write for nearly every
// report.
inline constexpr std::int64_t kEpisodeRewriteMs = 10'000;

// Collision sightings waiting in memory for a store's next write, so that a report never waits
// for one: one episode per path and stretch, in order. `Project` is how the store names a
// project. Not thread-safe: the store holds its own lock around it.
template <typename Project>
class PendingEpisodes {
 public:
  struct Episode {
    std::string key;  // the project and the path
    Project project;
    std::string path;
    std::vector<std::string> members;  // sorted
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
    std::int64_t continues_after_ms = 0;  // of its first sighting
    std::size_t keep_episodes = 0;        // the project's bound, as its last sighting gave it
  };

  // Extends the pending episode of `key` when it was last seen after continues_after_ms;
  // otherwise a new one starts at now_ms.
  void add(std::string key, const Project& project, const CollisionSighting& sighting,
           std::int64_t now_ms, std::int64_t continues_after_ms, std::size_t keep_episodes) {
    if (auto it = index_.find(key); it != index_.end()) {
      Episode& episode = episodes_[it->second];
      if (episode.last_ms > continues_after_ms) {
        episode.members = merge_names(episode.members, sighting.members);
        episode.last_ms = std::max(episode.last_ms, now_ms);
        episode.keep_episodes = keep_episodes;
        return;
      }
    }
    index_[key] = episodes_.size();
    episodes_.push_back({std::move(key), project, sighting.path, sighting.members, now_ms, now_ms,
                         continues_after_ms, keep_episodes});
  }

  // What waited, for writing; the list starts over.
  std::vector<Episode> take() {
    index_.clear();
    return std::exchange(episodes_, {});
  }

  // Episodes whose write failed, back in line behind what came meanwhile.
  void put_back(std::vector<Episode> episodes) {
    for (Episode& episode : episodes) {
      if (index_.contains(episode.key)) continue;
      index_.emplace(episode.key, episodes_.size());
      episodes_.push_back(std::move(episode));
    }
  }

 private:
  std::vector<Episode> episodes_;
  std::unordered_map<std::string, std::size_t> index_;  // by key
};

// The episodes a store wrote lately, by key: members only join an open episode, so a sighting
// of members already written adds nothing but its time, which may lag up to kEpisodeRewriteMs.
// Not thread-safe.
class WrittenEpisodes {
 public:
  // Beyond `most` entries the record starts over, so that its memory stays bounded.
  explicit WrittenEpisodes(std::size_t most) : most_(most) {}

  // Whether a sighting of `members` at now_ms needs no write.
  bool covers(const std::string& key, const std::vector<std::string>& members,
              std::int64_t now_ms) const {
    const auto written = written_.find(key);
    if (written == written_.end()) return false;
    const std::int64_t written_ms = written->second.second;
    if (now_ms < written_ms || now_ms - written_ms >= kEpisodeRewriteMs) return false;
    const std::vector<std::string>& known = written->second.first;
    return std::includes(known.begin(), known.end(), members.begin(), members.end());
  }

  void note(std::string key, std::vector<std::string> members, std::int64_t last_ms) {
    if (written_.size() >= most_) written_.clear();
    written_.insert_or_assign(std::move(key), std::pair{std::move(members), last_ms});
  }

 private:
  std::size_t most_;
  std::unordered_map<std::string, std::pair<std::vector<std::string>, std::int64_t>> written_;
};

}  // namespace tarnwick::board
