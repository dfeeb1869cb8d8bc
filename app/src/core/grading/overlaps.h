#pragma once

// What a peer answer says about the user's changed files: who is active, which files they
// change too, and how each teammate's changes meet the user's.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "grade.h"

namespace tarnwick {

// A teammate listed in the last peer answer.
struct Teammate {
  Teammate(std::string who = {}, std::string on_branch = {}, std::vector<std::string> changed = {},
           std::vector<std::string> not_pushed = {}, std::string reference_commit = {})
      : name(std::move(who)),
        branch(std::move(on_branch)),
        files(std::move(changed)),
        unpushed(std::move(not_pushed)),
        reference(std::move(reference_commit)) {}

  std::string name;
  std::string branch;
  std::vector<std::string> files;
  std::vector<std::string> unpushed;  // files changed only in commits they have not pushed
  std::string reference;              // the commit their line ranges are taken against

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
  // The most pressing of the teammates' grades (urgency).
  Grade grade() const;

  bool operator==(const Overlap&) const = default;
};

// What the user's side brings to the reading of a peer answer.
struct LocalChanges {
  LocalChanges(std::vector<std::string> changed = {}, LineMap changed_lines = {},
               std::vector<std::string> not_pushed = {}, std::string reference_commit = {})
      : files(std::move(changed)),
        lines(std::move(changed_lines)),
        unpushed(std::move(not_pushed)),
        reference(std::move(reference_commit)) {}

  std::vector<std::string> files;     // the look's changed paths
  LineMap lines;                      // their line ranges (files without an entry: whole file)
  std::vector<std::string> unpushed;  // files changed only in local commits not pushed yet
  std::string reference;              // the commit the line ranges are taken against
};

// The teammates and overlaps of one peer answer.
struct PeerReading {
  std::vector<Teammate> teammates;  // in the board's order
  std::vector<Overlap> overlaps;    // sorted by path
  // Each path a teammate lists that the user has changed too, every time it is listed (one
  // file changed by two teammates is two collisions); and those graded "same lines".
  std::size_t collisions = 0;
  std::size_t same_line_collisions = 0;
  // A teammate's version of a shared file, or their reference commit, is not in the user's
  // repository: a fetch may bring it, and a reading after that knows more.
  bool versions_missing = false;
};

// Reads the teammates from the answer's "peers" member (elements that are not objects are
// skipped, a missing name or branch reads as empty), the overlaps with the local files, and
// each teammate's grade of each shared file (from their "lines" member, when the answer has
// one; `versions` compares their versions with the user's). A teammate's unpushed files count
// like their changed ones, and the user's unpushed files like the user's changed ones. A
// teammate's path renamed between their reference commit and the user's meets the user's file
// under its new name (`their_path` keeps theirs). Anything but an array reads as no teammates.
PeerReading read_overlaps(const LocalChanges& mine, const nlohmann::json& peers,
                          const VersionReader& versions = {});

}  // namespace tarnwick
