#include "headless.h"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

TEST(ChangeLines, OneLineForTheFirstCycleThenOnlyForChanges) {
  ChangeLines lines;
  CycleStatus clear;
  clear.title = "\U0001F7E2";
  CycleStatus shared = clear;
  shared.title = "\U0001F534 1";
  shared.teammates = {{"bob", "main", {"a.c"}}};
  shared.overlaps = {{"a.c", {"bob"}, {}}};
  CycleStatus more = shared;
  more.overlaps = {{"b.c", {"bob"}, {}}};  // the same title, other shared files

  EXPECT_EQ(lines.line_for(clear), "\U0001F7E2  No teammates active");
  EXPECT_EQ(lines.line_for(clear), std::nullopt);
  EXPECT_EQ(lines.line_for(shared), "\U0001F534 1  bob is also changing a.c");
  EXPECT_EQ(lines.line_for(shared), std::nullopt);
  EXPECT_EQ(lines.line_for(more), "\U0001F534 1  bob is also changing b.c");
  EXPECT_EQ(lines.line_for(unreachable_status()), "\u26AA\uFE0F  The board cannot be reached.");
}

}  // namespace
}  // namespace tarnwick::cli
