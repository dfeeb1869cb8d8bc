/*
 * Runs real commands through run_process and checks what comes back: the text of standard output,
 * or no value when the program or its folder is missing. A non-zero exit status and a time-out
 * both still give a value, so callers can tell a failed start from a run that went badly. Several
 * cases build their request with one shell helper and then change its environment or time-out.
 */
#include "subprocess.h"

#include <gtest/gtest.h>

#include "support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

ProcessRequest shell(const std::string& script, const std::string& cwd = "/") {
  ProcessRequest r;
  r.argv = {"sh", "-c", script};
  r.cwd = cwd;
  return r;
}

TEST(RunProcess, ReturnsStandardOutputOnlyAndRunsInTheFolder) {
  test::TempDir dir;
  const auto out = run_process(shell("pwd; echo to-stderr >&2; exit 3", dir.str()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, dir.str() + "\n");
}

TEST(RunProcess, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  const auto out = run_process(
      shell("i=0; while [ $i -lt 2000 ]; do "
            "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
            "echo 0123456789012345678901234567890123456789012345678901234567890123456789 >&2; "
            "i=$((i+1)); done"));
  ASSERT_TRUE(out);
  // 70 digits and a newline make 71 bytes a line, so 2000 lines give 142000 bytes; the equal
  // amount on standard error must not be counted.
  EXPECT_EQ(out->size(), 2000u * 71u);
}

TEST(RunProcess, StandardInputIsEmpty) {
  ProcessRequest r;
  r.argv = {"cat"};
  r.cwd = "/";
  // cat reads until end of input, so the time-out bounds the wait if that end does not come.
  r.timeout = 20s;
  const auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(RunProcess, AddsExtraEnvironmentOverInheritedValues) {
  test::ScopedEnv inherited("TARNWICK_TEST_A", "inherited");
  test::ScopedEnv kept("TARNWICK_TEST_B", "kept");
  auto r = shell("echo \"$TARNWICK_TEST_A $TARNWICK_TEST_B $TARNWICK_TEST_C\"");
  r.extra_env = {"TARNWICK_TEST_A=replaced", "TARNWICK_TEST_C=added"};
  EXPECT_EQ(run_process(r).value_or("?"), "replaced kept added\n");
}

TEST(RunProcess, FailsWhenTheProgramOrTheFolderIsMissing) {
  ProcessRequest missing_program;
  missing_program.argv = {"tarnwick-no-such-program"};
  missing_program.cwd = "/";
  EXPECT_FALSE(run_process(missing_program));

  test::TempDir dir;
  EXPECT_FALSE(run_process(shell("echo hi", (dir.path() / "gone").string())));
  test::write_file(dir.path() / "file", "x");
  // A regular file given as the folder must fail the same way as a missing one.
  EXPECT_FALSE(run_process(shell("echo hi", (dir.path() / "file").string())));
}

TEST(RunProcess, KillsAProcessAtItsTimeOutAndDropsItsOutput) {
  // The second case leaves a grandchild holding the pipes open after the child is killed.
  for (const std::string script : {"echo partial; exec sleep 30", "echo partial; sleep 30; :"}) {
    auto r = shell(script);
    r.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const auto out = run_process(r);
    ASSERT_TRUE(out) << script;
    EXPECT_EQ(*out, "") << script;
    // The scripts sleep for 30 s, so a run that waited for the sleep to end, instead of stopping
    // at 200 ms, would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << script;
  }
}

}  // namespace
}  // namespace tarnwick
