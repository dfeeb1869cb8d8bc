#include "overlaps.h"

#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tarnwick {
namespace {

std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Grade Overlap::grade() const {
  for (std::size_t i = 0; i < teammates.size(); ++i) {
    if (grade_of(i).grade == Grade::kSameLines) return Grade::kSameLines;
  }
  return teammates.empty() ? Grade::kSameLines : Grade::kSameFile;
}

PeerReading read_overlaps(const LocalChanges& mine, const nlohmann::json& peers,
                          const BaseMapper& map_base) {
  PeerReading reading;
  if (!peers.is_array()) return reading;
  const std::unordered_set<std::string_view> local(mine.files.begin(), mine.files.end());
  // path -> (teammate -> grade); a teammate who lists a path twice counts once.
  std::map<std::string, std::map<std::string, FileGrade>> shared;
  for (const auto& peer : peers) {
    if (!peer.is_object()) continue;
    Teammate teammate{text_member(peer, "user"), text_member(peer, "branch"), {}};
    const auto peer_lines = peer.find("lines");
    const LineMap their_lines = peer_lines != peer.end() ? lines_from_json(*peer_lines) : LineMap{};
    const auto peer_files = peer.find("files");
    if (peer_files != peer.end() && peer_files->is_array()) {
      // This peer's grade of each shared path; a path listed twice is graded once.
      std::map<std::string_view, Grade> graded_here;
      for (const auto& path : *peer_files) {
        if (!path.is_string()) continue;
        const auto& text = path.get_ref<const std::string&>();
        teammate.files.push_back(text);
        if (!local.contains(text)) continue;
        auto here = graded_here.find(text);
        if (here == graded_here.end()) {
          const auto my_entry = mine.lines.find(text);
          const auto their_entry = their_lines.find(text);
          FileGrade grade = grade_file(
              my_entry == mine.lines.end() ? nullptr : &my_entry->second,
              their_entry == their_lines.end() ? nullptr : &their_entry->second, map_base);
          here = graded_here.emplace(text, grade.grade).first;
          // A name listed twice keeps its first grade.
          shared[text].emplace(teammate.name, std::move(grade));
        }
        ++reading.collisions;
        if (here->second == Grade::kSameLines) ++reading.same_line_collisions;
      }
    }
    reading.teammates.push_back(std::move(teammate));
  }
  for (auto& [path, graded] : shared) {
    Overlap overlap{path, {}, {}};
    for (auto& [name, grade] : graded) {
      overlap.teammates.push_back(name);
      overlap.grades.push_back(std::move(grade));
    }
    reading.overlaps.push_back(std::move(overlap));
  }
  return reading;
}

}  // namespace tarnwick
