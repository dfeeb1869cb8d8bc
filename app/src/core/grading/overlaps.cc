/*
 * Turns a peer answer, read as JSON, into teammates, overlaps and collision counts. Each peer
 * passes through one loop: its members are read leniently, its paths are translated through
 * renames into the user's names, and paths the user has changed too are graded by grade_file.
 * Grades gather in a sorted map shared by the peers, which is unpacked into overlaps only after
 * the last peer.
 */
#include "overlaps.h"

#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tarnwick {
namespace {

// A member that is absent or of another type reads as empty, so a malformed peer does not throw
// here. The caller has already checked that `object` is an object.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> text_items(const nlohmann::json& object, const char* key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Grade Overlap::grade() const {
  // Agrees with grade_of(), where a missing entry also reads as "same lines".
  if (teammates.empty()) return Grade::kSameLines;
  Grade most = grade_of(0).grade;
  for (std::size_t i = 1; i < teammates.size(); ++i) {
    if (urgency(grade_of(i).grade) > urgency(most)) most = grade_of(i).grade;
  }
  return most;
}

PeerReading read_overlaps(const LocalChanges& mine, const nlohmann::json& peers,
                          const VersionReader& versions) {
  PeerReading reading;
  if (!peers.is_array()) return reading;
  // The views point into the strings of `mine`, which the caller keeps alive for the whole call.
  std::unordered_set<std::string_view> local(mine.files.begin(), mine.files.end());
  local.insert(mine.unpushed.begin(), mine.unpushed.end());
  // path -> (teammate -> grade); a teammate who lists a path twice counts once.
  std::map<std::string, std::map<std::string, FileGrade>> shared;
  for (const auto& peer : peers) {
    if (!peer.is_object()) continue;
    Teammate teammate{text_member(peer, "user"), text_member(peer, "branch"),
                      text_items(peer, "files"), text_items(peer, "unpushed"),
                      text_member(peer, "reference")};
    const auto peer_lines = peer.find("lines");
    const LineMap their_lines = peer_lines != peer.end() ? lines_from_json(*peer_lines) : LineMap{};
    // Their names of files renamed since their reference, as the user's reference names them.
    std::map<std::string, std::string, std::less<>> renamed;
    if (versions.renames && !teammate.reference.empty() && !mine.reference.empty() &&
        teammate.reference != mine.reference) {
      // Asked from their commit to the user's, so the old name in each pair is the teammate's and
      // serves as the lookup key.
      if (auto renames = versions.renames(teammate.reference, mine.reference)) {
        for (auto& [from, to] : *renames) renamed.emplace(std::move(from), std::move(to));
      } else {
        reading.versions_missing = true;
      }
    }
    // This peer's grade of each shared path; a path listed twice is graded once.
    std::map<std::string, Grade, std::less<>> graded_here;
    const auto read_path = [&](const std::string& their_path, bool unpushed) {
      const auto rename = renamed.find(their_path);
      const std::string& path = rename == renamed.end() ? their_path : rename->second;
      if (!local.contains(path)) return;
      auto here = graded_here.find(path);
      if (here == graded_here.end()) {
        // The user's lines are found under the user's name, the teammate's under the name they
        // sent; after a rename the two keys differ.
        const auto my_entry = mine.lines.find(path);
        const auto their_entry = their_lines.find(their_path);
        FileGrade grade = grade_file(
            my_entry == mine.lines.end() ? nullptr : &my_entry->second,
            their_entry == their_lines.end() ? nullptr : &their_entry->second, versions.blob_diff);
        if (grade.grade == Grade::kVersionsDiffer) reading.versions_missing = true;
        grade.unpushed = unpushed;
        if (path != their_path) grade.their_path = their_path;
        here = graded_here.emplace(path, grade.grade).first;
        // A name listed twice keeps its first grade.
        shared[path].emplace(teammate.name, std::move(grade));
      }
      // Counts listings, not files: a path in both `files` and `unpushed` adds two collisions but
      // is graded once.
      ++reading.collisions;
      if (here->second == Grade::kSameLines) ++reading.same_line_collisions;
    };
    // Changed files go first, so a path in both lists keeps the grade with `unpushed` false.
    for (const std::string& path : teammate.files) read_path(path, false);
    for (const std::string& path : teammate.unpushed) read_path(path, true);
    reading.teammates.push_back(std::move(teammate));
  }
  // Map order sorts the overlaps by path and the teammates by name, and keeps `teammates` and
  // `grades` parallel.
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
