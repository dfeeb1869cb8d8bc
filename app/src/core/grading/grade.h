#pragma once

// The grading of a file that the user and a teammate both change. Every place that shows a
// grade (the tray's menu and notifications, the settings page's live status, the command line,
// the editor) takes it from grade_file() below; the board page recomputes it in JavaScript from
// the same data, checked against the same table of cases (tests/support/cases/grading-cases.json).

#include <cstdint>
#include <string>
#include <vector>

#include "base-mapping.h"
#include "line-ranges.h"

namespace tarnwick {

enum class Grade {
  kSameLines,  // the changes meet: git would report a conflict when both are merged
  kSameFile,   // both change the file, on lines apart from each other (or make the same change)
  // The teammate works on a version of the file this repository does not hold (not even after
  // a fetch): the lines cannot be compared. Below "same lines": no notification by default.
  kVersionsDiffer,
};

// How pressing a grade is: same lines, then versions differ, then same file.
int urgency(Grade grade);

// Why a file has its grade.
enum class GradeBasis {
  kLines,           // the two sides' hunks were compared
  kWholeFile,       // one side's changes are not known line by line
  kVersionsDiffer,  // the sides started from other versions, one of them is not here
  kBothNew,         // both added the file (or renamed another to it), with other contents
};

// Lines [first, last] (1-based, of the user's version in the reference) where the changes meet.
struct LineSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  bool operator==(const LineSpan&) const = default;
};

struct FileGrade {
  Grade grade = Grade::kSameLines;
  GradeBasis basis = GradeBasis::kWholeFile;
  std::vector<LineSpan> spans;  // kSameLines on kLines: sorted, apart from each other
  // On kLines: where a change of theirs is the identical change to one of mine (same range
  // and fingerprint), which does not make the file's grade; sorted, apart from each other.
  std::vector<LineSpan> same_changes;
  // On kLines with other base versions: a change of mine that meets theirs also meets lines
  // where the two versions differ (their commits changed them too).
  bool bases_differ = false;
  // The teammate's changes to it are in commits they have not pushed yet.
  bool unpushed = false;
  // The teammate's name for the file when it differs from the user's (renamed between the two
  // reference commits); empty otherwise.
  std::string their_path;

  bool operator==(const FileGrade&) const = default;
};

// Grades a file both sides change. `mine` and `theirs` are the two sides' entries, nullptr
// when that side counts it as "whole file".
//   - either side "whole file": same lines (kWholeFile);
//   - same base blob: same lines when one of their hunks overlaps or touches one of mine (no
//     unchanged base line between them) and the two are not the same change (equal range and
//     fingerprint); otherwise same file;
//   - other base blobs: my hunks are moved onto their version through `map_base` (the diff
//     from my base to theirs, map_hunks) and graded as above, the spans in my lines;
//     `bases_differ` when a meeting hunk of mine crosses lines the versions differ in. When it
//     cannot compare them (a blob missing, or no mapper): versions differ.
FileGrade grade_file(const FileLines* mine, const FileLines* theirs, const BaseMapper& map_base);

// "same lines", "same file" or "versions differ": the grade's name on the wire and in the page.
const char* grade_name(Grade grade);

}  // namespace tarnwick
