#include "headless.h"

#include <gtest/gtest.h>

#include "check-command.h"

namespace tarnwick::cli {
namespace {

const FileGrade kLines40To52{Grade::kSameLines, GradeBasis::kLines, {{40, 52}}, {}};
const FileGrade kOtherLines{Grade::kSameFile, GradeBasis::kLines, {}, {}};

TEST(ChangeLines, OneLineForTheFirstCycleThenOnlyForChanges) {
  ChangeLines lines;
  CycleStatus clear;
  clear.title = "\U0001F7E2";
  CycleStatus shared = clear;
  shared.title = "\U0001F534 1";
  shared.teammates = {{"bob", "main", {"a.c"}}};
  shared.overlaps = {{"a.c", {"bob"}, {kLines40To52}}};
  CycleStatus more = shared;
  more.overlaps = {{"b.c", {"bob"}, {kLines40To52}}};  // the same title, other shared files
  CycleStatus regraded = more;
  regraded.overlaps = {{"b.c", {"bob"}, {{Grade::kSameLines, GradeBasis::kWholeFile, {}, {}}}}};

  EXPECT_EQ(lines.line_for(clear), "\U0001F7E2  No teammates active");
  EXPECT_EQ(lines.line_for(clear), std::nullopt);
  EXPECT_EQ(lines.line_for(shared), "\U0001F534 1  bob is also changing a.c (same lines 40–52)");
  EXPECT_EQ(lines.line_for(shared), std::nullopt);
  EXPECT_EQ(lines.line_for(more), "\U0001F534 1  bob is also changing b.c (same lines 40–52)");
  EXPECT_EQ(lines.line_for(regraded),
            "\U0001F534 1  bob is also changing b.c (same lines, whole file)");
  EXPECT_EQ(lines.line_for(unreachable_status()), "\u26AA\uFE0F  The board cannot be reached.");
  // Another reason for the same ⚪️ is news; a teammate's control characters are shown.
  EXPECT_EQ(lines.line_for(unreachable_status("the board did not answer: HTTP 503")),
            "\u26AA\uFE0F  The board did not answer: HTTP 503.");
  CycleStatus hostile = shared;
  hostile.overlaps = {{"a\x1b]52;c;eA==\x07.c", {"bob\r\n\U0001F7E2"}, {kLines40To52}}};
  EXPECT_EQ(lines.line_for(hostile),
            "\U0001F534 1  bob\\x0d\\x0a\U0001F7E2 is also changing a\\x1b]52;c;eA==\\x07.c (same "
            "lines 40–52)");
}

TEST(CheckLine, OneLinePerFileWithEachTeammatesGrade) {
  const Overlap one{"src/parser.c", {"bob"}, {kLines40To52}};
  const Overlap two{"src/parser.c", {"bob", "eve"}, {kLines40To52, kOtherLines}};
  const Overlap three{"a.c", {"al", "bob", "eve"}, {kOtherLines, kOtherLines, kLines40To52}};
  EXPECT_EQ(check_line(one, true), "src/parser.c: bob is changing it too (same lines 40–52)");
  EXPECT_EQ(check_line(two, true),
            "src/parser.c: bob and eve are changing it too (bob: same lines 40–52; eve: other "
            "lines)");
  EXPECT_EQ(check_line(three, true),
            "a.c: al, bob and eve are changing it too (al: other lines; bob: other lines; eve: "
            "same lines 40–52)");
  // Not graded in time: the line without the grades.
  EXPECT_EQ(check_line(two, false), "src/parser.c: bob and eve are changing it too");
}

}  // namespace
}  // namespace tarnwick::cli
