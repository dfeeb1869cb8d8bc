/*
 * Runs small shell scripts to check how child processes are started, drained, timed out, stopped
 * and cleaned up. run_process gives only the output, as an optional that is empty when nothing
 * could be started, while run_program also tells how the run ended. Scripts report progress
 * through files in a temporary folder; pid_in waits for such a file and ends_soon then watches the
 * process through /proc, so these tests need Linux. The last test runs in a process of its own
 * because end_all_programs bars every later start in the process that calls it.
 */
#include "subprocess.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "temp-dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// The time-out is left at the request's default, so a test that needs a short one sets it on the
// returned value.
ProcessRequest shell(const std::string& script, const std::string& cwd = "/") {
  ProcessRequest r;
  r.argv = {"sh", "-c", script};
  r.cwd = cwd;
  return r;
}

TEST(RunProcess, ReturnsStandardOutputOnlyAndRunsInTheFolder) {
  test::TempDir dir;
  // An exit code of 3 still gives the output: for run_process only a run that could not start is a
  // failure.
  const auto out = run_process(shell("pwd; echo to-stderr >&2; exit 3", dir.str()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, dir.str() + "\n");
}

TEST(RunProgram, TellsHowTheRunEndedWithWhatItWrote) {
  test::TempDir dir;
  const ProcessResult exited = run_program(shell("pwd; echo 'fatal: no' >&2; exit 3", dir.str()));
  EXPECT_EQ(exited.end, ProcessResult::End::kExited);
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_FALSE(exited.succeeded());
  EXPECT_EQ(exited.out, dir.str() + "\n");
  EXPECT_EQ(exited.err, "fatal: no\n");

  // Standard error is drained whole but kept only in part.
  const ProcessResult chatty = run_program(shell("head -c 100000 /dev/zero >&2"));
  EXPECT_TRUE(chatty.succeeded());
  EXPECT_EQ(chatty.err.size(), ProcessResult::kKeptErrorBytes);

  // Here $$ is the shell's own process number, so the shell is ended by the signal instead of
  // exiting with a code.
  EXPECT_EQ(run_program(shell("kill -TERM $$")).end, ProcessResult::End::kSignalled);
  auto slow = shell("echo partial; exec sleep 30");
  slow.timeout = 200ms;
  const ProcessResult timed_out = run_program(slow);
  EXPECT_EQ(timed_out.end, ProcessResult::End::kTimedOut);
  EXPECT_EQ(timed_out.out, "");
  // A missing folder is told apart from a program that ran and failed.
  EXPECT_EQ(run_program(shell("echo hi", (dir.path() / "gone").string())).end,
            ProcessResult::End::kNotStarted);
}

TEST(RunProcess, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  const auto out = run_process(
      shell("i=0; while [ $i -lt 2000 ]; do "
            "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
            "echo 0123456789012345678901234567890123456789012345678901234567890123456789 >&2; "
            "i=$((i+1)); done"));
  ASSERT_TRUE(out);
  // Each line is 70 digits and a line break, 71 bytes, so 142,000 bytes arrive, with the same
  // amount going to standard error.
  EXPECT_EQ(out->size(), 2000u * 71u);
}

TEST(RunProcess, StandardInputIsEmpty) {
  ProcessRequest r;
  // cat copies its input until the end of it, so with an empty input it writes nothing and exits
  // by itself.
  r.argv = {"cat"};
  r.cwd = "/";
  r.timeout = 20s;
  const auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

TEST(RunProcess, AddsExtraEnvironmentOverInheritedValues) {
  test::ScopedEnv inherited("TARNWICK_TEST_A", "inherited");
  test::ScopedEnv kept("TARNWICK_TEST_B", "kept");
  auto r = shell("echo \"$TARNWICK_TEST_A $TARNWICK_TEST_B $TARNWICK_TEST_C\"");
  // A is set in both places and the request wins, B is only inherited and C only added. The "?"
  // below would show that the run had not started.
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
  // A regular file exists but cannot be a working folder, so this is a failure as well.
  test::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(run_process(shell("echo hi", (dir.path() / "file").string())));
}

TEST(RunProcess, KillsAProcessAtItsTimeOutAndDropsItsOutput) {
  // The second case leaves a grandchild holding the pipes open after the child is killed.
  for (const std::string script : {"echo partial; exec sleep 30", "echo partial; sleep 30; :"}) {
    // With exec the sleep takes the shell's place and is the process killed. The final ":" in the
    // other script keeps sleep a child of the shell, so killing the shell alone leaves it running.
    auto r = shell(script);
    r.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const auto out = run_process(r);
    ASSERT_TRUE(out) << script;
    EXPECT_EQ(*out, "") << script;
    // The limit lies below the 30 s sleep, so waiting for the grandchild to close the pipes would
    // be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << script;
  }
}

TEST(RunProcess, AStopRequestKillsTheProcessAtOnceAndStartsNoOther) {
  test::TempDir dir;
  const auto started = dir.path() / "started";
  for (const std::string script : {"echo partial; exec sleep 30", "echo partial; sleep 30; :"}) {
    // The file from the first round would otherwise let the second stop come before its script is
    // running.
    std::filesystem::remove(started);
    std::stop_source stop;
    auto r = shell("touch started; " + script, dir.str());
    r.cancel = stop.get_token();
    std::jthread stopper([&] {
      // The stop waits for the script's own mark, so it hits a running process; the wait is
      // limited to 1000 * 10 ms, about 10 s.
      for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(run_process(r).value_or("?"), "") << script;
    // Far below the 60 s time-out, which is what ended the run before stops were heard.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s) << script;
  }

  std::stop_source stopped;
  // The stop comes before the run, so the script must not start at all, which the absence of "ran"
  // shows.
  stopped.request_stop();
  auto r = shell("touch ran", dir.str());
  r.cancel = stopped.get_token();
  EXPECT_EQ(run_process(r).value_or("?"), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

// Whether the process has ended; a zombie waiting for its new parent to reap it has.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The program's name stands in parentheses and may itself contain blanks or brackets, so the
  // state letter is looked for after the last one.
  const auto close = text.rfind(')');
  // A process that is gone has no stat file, the text stays empty and no bracket is found, which
  // also counts as ended.
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

bool ends_soon(pid_t pid) {
  // Waits up to 250 * 20 ms, about 5 s, since a killed process may take a moment to go.
  for (int i = 0; i < 250 && !ended(pid); ++i) std::this_thread::sleep_for(20ms);
  return ended(pid);
}

// The number a script wrote to `file`, once it is there.
pid_t pid_in(const std::filesystem::path& file) {
  // Waits for content and not just for the file: the shell creates it empty before echo writes the
  // number. After about 10 s the text may still be empty and the result is 0, which the callers
  // rule out before using it.
  for (int i = 0; i < 500 && test::read_file(file).empty(); ++i) std::this_thread::sleep_for(20ms);
  return static_cast<pid_t>(std::atoi(test::read_file(file).c_str()));
}

// Like git's ssh: a process the program started, which would outlive it.
constexpr const char* kStartsAChild = "sleep 30 & echo $! > child; exec sleep 30";

TEST(RunProgram, ATimeOutOrAStopEndsWhatTheProgramStarted) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "time-out");
    test::TempDir dir;
    auto r = shell(kStartsAChild, dir.str());
    std::stop_source stop;
    // Declared after the folder and the stop source it uses, so it is joined before they are
    // destroyed.
    std::jthread stopper;
    if (by_stop) {
      r.cancel = stop.get_token();
      stopper = std::jthread([&] {
        pid_in(dir.path() / "child");
        stop.request_stop();
      });
    } else {
      // Long enough for the script to start its child and write down the number before it is cut.
      r.timeout = 1s;
    }
    EXPECT_EQ(run_program(r).end,
              by_stop ? ProcessResult::End::kStopped : ProcessResult::End::kTimedOut);
    const pid_t child = pid_in(dir.path() / "child");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_soon(child));
  }
}

TEST(RunProgram, RunsInASessionOfItsOwnWithoutTheCallersTerminal) {
  // Field 6 of /proc/PID/stat is the session, 7 the controlling terminal (0: none).
  const ProcessResult r = run_program(shell("echo $$; cut -d' ' -f6,7 /proc/$$/stat"));
  ASSERT_TRUE(r.succeeded());
  const std::string pid = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(r.out, pid + "\n" + pid + " 0\n");
  EXPECT_NE(std::to_string(::getsid(0)), pid);
}

TEST(EndAllProgramsDeathTest, EndsWhatRunsWithWhatItStartedAndStartsNothingMore) {
  test::TempDir dir;
  // The block runs in a child process, so the ban on further programs does not reach the other
  // tests. Its exit code tells the outcome: 0 when all went well, 1 when a program could still be
  // started, 2 when ending took more than 20 s.
  EXPECT_EXIT(
      {
        std::thread running([&] {
          auto r = shell("sleep 120 & echo $! > child; exec sleep 120", dir.str());
          r.timeout = 60s;
          run_program(r);
        });
        pid_in(dir.path() / "child");
        const auto ending = std::chrono::steady_clock::now();
        end_all_programs();
        running.join();
        if (std::chrono::steady_clock::now() - ending > 20s) std::_Exit(2);
        const bool started =
            run_program(shell("touch ran", dir.str())).end != ProcessResult::End::kStopped;
        std::_Exit(started ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  // The file outlives the child process that caused it, so the number can be read here and the
  // sleeping process looked up from outside.
  const pid_t child = pid_in(dir.path() / "child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(child));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

}  // namespace
}  // namespace tarnwick
