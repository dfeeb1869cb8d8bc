/*
 * Feeds one ChangeLines a run of cycle statuses and checks that it answers a line of text when the
 * news differs from the last and nothing when it does not. The object remembers what it said, so
 * each expectation depends on the calls before it and their order matters.
 */
#include "headless.h"

#include <gtest/gtest.h>

#include "grades.h"

namespace tarnwick::cli {
namespace {

const FileGrade kLines40To52 = test::lines_grade({{40, 52}});

TEST(ChangeLines, OneLineForTheFirstCycleThenOnlyForChanges) {
  ChangeLines lines;
  CycleStatus clear;
  clear.title = "\U0001F7E2";
  CycleStatus shared = clear;
  shared.title = "\U0001F534 1";
  shared.teammates = {{"bob", "main", {"a.c"}}};
  shared.overlaps = {{"a.c", {"bob"}, {kLines40To52}}};
  // Each status is a copy of the one before with one thing changed, so a new line can only come
  // from that change.
  CycleStatus more = shared;
  more.overlaps = {{"b.c", {"bob"}, {kLines40To52}}};  // the same title, other shared files
  CycleStatus regraded = more;
  regraded.overlaps = {{"b.c", {"bob"}, {test::kWholeFile}}};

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
  // Control characters are written out as \x0d or \x1b, so a name cannot break the line or send
  // the terminal a command; the emoji passes unchanged.
  hostile.overlaps = {{"a\x1b]52;c;eA==\x07.c", {"bob\r\n\U0001F7E2"}, {kLines40To52}}};
  EXPECT_EQ(lines.line_for(hostile),
            "\U0001F534 1  bob\\x0d\\x0a\U0001F7E2 is also changing a\\x1b]52;c;eA==\\x07.c (same "
            "lines 40–52)");
}

}  // namespace
}  // namespace tarnwick::cli
