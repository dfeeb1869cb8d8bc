#pragma once

// Grades as tests write them.

#include <utility>
#include <vector>

#include "grade.h"

namespace tarnwick::test {

// Same lines, whole file: what a missing grade reads as.
inline const FileGrade kWholeFile{};

// Both change the file, on lines apart.
inline const FileGrade kOtherLines = [] {
  FileGrade grade;
  grade.grade = Grade::kSameFile;
  grade.basis = GradeBasis::kLines;
  return grade;
}();

// Their version of the file is not here.
inline const FileGrade kVersionsDiffer = [] {
  FileGrade grade;
  grade.grade = Grade::kVersionsDiffer;
  grade.basis = GradeBasis::kVersionsDiffer;
  return grade;
}();

// Same lines, where they meet.
inline FileGrade lines_grade(std::vector<LineSpan> spans) {
  FileGrade grade;
  grade.basis = GradeBasis::kLines;
  grade.spans = std::move(spans);
  return grade;
}

}  // namespace tarnwick::test
