#pragma once

// What a peer answer says about the user's changed files: who is active, which files they
// change too, and how each teammate's changes meet the user's.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grade.h"

namespace tarnwick {

// A teammate listed in the last peer answer.
struct Teammate {
  std::string name;
  std::string branch;
  std::vector<std::string> files;

  bool operator==(const Teammate&) const = default;
};

// One of the user's changed paths that teammates have changed too.
struct Overlap {
  std::string path;
  std::vector<std::string> teammates;  // sorted, no repeats
  // grades[i] is how teammates[i]'s changes meet the user's (grade_file); a missing entry
  // reads as "same lines, whole file".
  std::vector<FileGrade> grades;

  // The grade of teammates[i].
  FileGrade grade_of(std::size_t i) const { return i < grades.size() ? grades[i] : FileGrade{}; }
  // "same lines" when any teammate's changes meet the user's.
  Grade grade() const;

  bool operator==(const Overlap&) const = default;
};

// What the user's side brings to the reading of a peer answer.
struct LocalChanges {
  std::vector<std::string> files;  // the look's changed paths
  LineMap lines;                   // their line ranges (files without an entry: whole file)
};

// The teammates and overlaps of one peer answer.
struct PeerReading {
  std::vector<Teammate> teammates;  // in the board's order
  std::vector<Overlap> overlaps;    // sorted by path
  // Each path a teammate lists that the user has changed too, every time it is listed (one
  // file changed by two teammates is two collisions); and those graded "same lines".
  std::size_t collisions = 0;
  std::size_t same_line_collisions = 0;
};

// Reads the teammates from the answer's "peers" member (elements that are not objects are
// skipped, a missing name or branch reads as empty), the overlaps with the local files, and
// each teammate's grade of each shared file (from their "lines" member, when the answer has
// one; `map_base` moves their versions onto the user's). Anything but an array reads as no
// teammates.
PeerReading read_overlaps(const LocalChanges& mine, const nlohmann::json& peers,
                          const BaseMapper& map_base = {});

}  // namespace tarnwick
