#pragma once

// Grades as tests write them.

#include <utility>
#include <vector>

#include "grade.h"

namespace tarnwick::test {

// Same lines, whole file: what a missing grade reads as.
inline const FileGrade kWholeFile{};

// Both change the file, on lines apart.
inline const FileGrade kOtherLines{Grade::kSameFile, GradeBasis::kLines, {}, {}};

// Same lines, where they meet.
inline FileGrade lines_grade(std::vector<LineSpan> spans) {
  return {Grade::kSameLines, GradeBasis::kLines, std::move(spans), {}};
}

}  // namespace tarnwick::test
