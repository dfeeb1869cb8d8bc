#include "title.h"

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tarnwick {

std::string compute_title(const std::vector<std::string>& files, const nlohmann::json& peers) {
  if (!peers.is_array() || peers.empty()) return kTitleClear;

  const std::unordered_set<std::string_view> local(files.begin(), files.end());
  std::uint64_t collisions = 0;
  for (const auto& peer : peers) {
    if (!peer.is_object()) continue;
    const auto peer_files = peer.find("files");
    if (peer_files == peer.end() || !peer_files->is_array()) continue;
    for (const auto& path : *peer_files) {
      if (!path.is_string()) continue;
      if (local.contains(path.get_ref<const std::string&>())) ++collisions;
    }
  }
  if (collisions > 0) return "\U0001F534 " + std::to_string(collisions);
  return "\U0001F7E1 " + std::to_string(peers.size());
}

}  // namespace tarnwick
