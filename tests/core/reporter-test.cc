/*
 * Checks the reporting cycle from settings to title: probe the working copy, POST the changed
 * files to the board, GET the peers, and pass a title to the callback. Most tests call
 * reporter_loop on the test's own thread with a fake sleeper, so cycles are counted and no real
 * pause is spent. FakeBoard records the requests and AppState carries the settings, which a test
 * can replace between cycles. The last tests use real threads to check that a stop cuts short a
 * sleep, a pause and a hung git.
 */
#include "reporter.h"

#include <condition_variable>
#include <filesystem>

#include <gtest/gtest.h>

#include "support.h"
#include "title.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Runs reporter_loop on this thread for `cycles` cycles; `between` runs in each pause.
struct LoopRun {
  std::vector<std::string> titles;
  std::vector<std::chrono::milliseconds> pauses;
};

// The sleeper doubles as cycle counter and stop switch. With cycles = 2, the first pause calls
// between(1) and the second requests the stop, so between does not run after the last cycle.
LoopRun run_cycles(const AppState& state, int cycles,
                   const std::function<void(int)>& between = nullptr) {
  LoopRun run;
  std::stop_source stop;
  const Sleeper sleeper = [&](std::stop_token, std::chrono::milliseconds pause) {
    run.pauses.push_back(pause);
    if (static_cast<int>(run.pauses.size()) >= cycles) {
      stop.request_stop();
    } else if (between) {
      between(static_cast<int>(run.pauses.size()));
    }
  };
  reporter_loop(
      stop.get_token(), state, [&](const std::string& t) { run.titles.push_back(t); }, sleeper);
  return run;
}

class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest() {
    repo_.git({"remote", "add", "origin", "git@github.com:o/n.git"});
    repo_.write("a.txt", "1");
    repo_.write("b.txt", "1");
    repo_.commit_all();
  }
  // The user name holds a space, a non-ASCII letter and an ampersand, so that the JSON body and
  // the query string each have something to encode.
  Config config(std::string url) const {
    return Config{std::move(url), "tok", "ana bé&", repo_.path(), ""};
  }
  std::string run_one(const Config& c) {
    state_.replace(c);
    const auto run = run_cycles(state_, 1);
    EXPECT_LE(run.titles.size(), 1u);
    // A cycle without a title gives a text that matches no expected title, instead of calling
    // front() on an empty vector.
    return run.titles.empty() ? "(none)" : run.titles.front();
  }

  test::GitRepo repo_;
  test::FakeBoard board_;
  AppState state_;
};

TEST_F(ReporterTest, CleanCopyReportsThenQueriesAndShowsClear) {
  // The extra slashes must not reach the request: the target below is /report, not ///report.
  EXPECT_EQ(run_one(config(board_.url() + "//")), kTitleClear);
  const auto requests = board_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/report");
  EXPECT_EQ(requests[0].authorization, "Bearer tok");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"branch":"main","files":[],"repo":"github.com/o/n","user":"ana bé&"})");
  EXPECT_EQ(requests[1].method, "GET");
  // é becomes its two UTF-8 bytes, %C3%A9. A bare & would end the user value and start a new
  // parameter, hence %26.
  EXPECT_EQ(requests[1].target, "/tarnwick?user=ana%20b%C3%A9%26&repo=github.com%2Fo%2Fn");
  EXPECT_EQ(requests[1].authorization, "Bearer tok");
}

TEST_F(ReporterTest, PeersAndCollisionsFromTheAnswer) {
  repo_.write("a.txt", "2");
  repo_.write("b.txt", "2");
  // Untracked, so git would list it; the *.log pattern must keep it out of the reported files.
  repo_.write("new.log", "x");
  Config c = config(board_.url());
  c.ignore = "*.log";

  // c.txt is not among the files changed here, so bo counts as a peer but not as a collision.
  board_.answer_peers(200, R"({"peers":[{"user":"bo","files":["c.txt"]}]})");
  EXPECT_EQ(run_one(c), "🟡 1");
  EXPECT_EQ(board_.requests().back().target,
            "/tarnwick?user=ana%20b%C3%A9%26&repo=github.com%2Fo%2Fn");
  EXPECT_EQ(
      board_.requests().front().body,
      R"({"branch":"main","files":["a.txt","b.txt"],"repo":"github.com/o/n","user":"ana bé&"})");

  // a.txt, a.txt and b.txt make 3: each peer's overlapping file counts, not the 2 peers or the 2
  // distinct files.
  board_.answer_peers(200, R"({"peers":[{"files":["a.txt"]},{"files":["a.txt","b.txt"]}]})");
  EXPECT_EQ(run_one(c), "🔴 3");
}

TEST_F(ReporterTest, ErrorAnswerWithoutJsonShowsClear) {
  // The server did answer, so this must not look like an unreachable one, even though the body
  // cannot be parsed as JSON.
  board_.answer_peers(500, "<html>Internal Server Error</html>", "text/html");
  EXPECT_EQ(run_one(config(board_.url())), kTitleClear);
}

TEST_F(ReporterTest, UnreachableServerOrEmptyUrlShowsUnreachable) {
  EXPECT_EQ(run_one(config("http://127.0.0.1:" + std::to_string(test::closed_port()))),
            kTitleUnreachable);
  EXPECT_EQ(run_one(config("")), kTitleUnreachable);
}

TEST_F(ReporterTest, PlainHttpToAnotherHostSendsNothing) {
  // With the board set as proxy, a request to the other host would land there and be recorded, so
  // an empty list means something.
  test::ScopedEnv http_proxy("http_proxy", board_.url());
  EXPECT_EQ(run_one(config("http://board.example")), kTitleUnreachable);
  EXPECT_TRUE(board_.requests().empty());
}

TEST_F(ReporterTest, FolderOutsideAWorkingCopyStillReports) {
  test::TempDir plain;
  Config c = config(board_.url());
  c.repo_path = plain.str();
  EXPECT_EQ(run_one(c), kTitleClear);
  ASSERT_FALSE(board_.requests().empty());
  // Branch and repo stay empty strings rather than being left out of the body.
  EXPECT_EQ(board_.requests().front().body,
            R"({"branch":"","files":[],"repo":"","user":"ana bé&"})");
}

TEST_F(ReporterTest, IncompleteSettingsProbeNothingSendNothingSetNothing) {
  test::TempDir marker_dir;
  const auto marker = marker_dir.path() / "git-ran";
  // Stands in for git from here on, after the fixture has done its own git work, so the marker can
  // only come from the loop.
  test::FakeGit fake("touch '" + marker.string() + "'\n");
  for (int field = 0; field < 3; ++field) {
    Config c = config(board_.url());
    (field == 0 ? c.token : field == 1 ? c.user : c.repo_path).clear();
    state_.replace(c);
    const auto run = run_cycles(state_, 2);
    EXPECT_TRUE(run.titles.empty());
    // Two pauses show that the loop keeps cycling with incomplete settings, ready for better ones,
    // instead of ending.
    EXPECT_EQ(run.pauses.size(), 2u);
  }
  EXPECT_TRUE(board_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ReporterTest, FirstCycleAtOncePausesBetweenAndNewSettingsApplyNextCycle) {
  // Unreachable first; the settings saved during the pause reach the server.
  state_.replace(config("http://127.0.0.1:" + std::to_string(test::closed_port())));
  const auto run = run_cycles(state_, 2, [&](int) { state_.replace(config(board_.url())); });
  EXPECT_EQ(run.titles, (std::vector<std::string>{kTitleUnreachable, kTitleClear}));
  EXPECT_EQ(run.pauses, (std::vector<std::chrono::milliseconds>{20s, 20s}));
  // Both belong to the second cycle, its POST and its GET; the first cycle went to the closed
  // port.
  EXPECT_EQ(board_.requests().size(), 2u);
}

TEST(InterruptibleSleep, AStopRequestEndsTheSleepAtOnce) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  interruptible_sleep(stop.get_token(), 60s);
  // The stop comes after about 100 ms; the wide bound leaves room for a slow machine yet stays
  // well below the full 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(Reporter, RunsTheFirstCycleOnItsThreadAndStopsCleanly) {
  test::GitRepo repo;
  test::FakeBoard board;
  AppState state;
  state.replace(Config{board.url(), "tok", "ana", repo.path(), ""});
  // Declared before the reporter's block, as its thread uses the mutex, condition and titles until
  // the reporter is destroyed.
  std::mutex mu;
  std::condition_variable titled;
  std::vector<std::string> titles;
  {
    Reporter reporter(state, [&](const std::string& t) {
      std::lock_guard lock(mu);
      titles.push_back(t);
      titled.notify_all();
    });
    // Declared after the reporter, so it is destroyed first. The mutex is then free while the
    // reporter shuts down, and a callback still under way cannot deadlock with it.
    std::unique_lock lock(mu);
    // The predicate also covers a title that arrived before the wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(titled.wait_for(lock, 15s, [&] { return !titles.empty(); }));
  }  // the reporter is now in its 20 s pause; destruction must not wait for it
  EXPECT_EQ(titles, std::vector<std::string>{kTitleClear});
  EXPECT_EQ(board.requests().size(), 2u);
}

TEST(Reporter, StoppingEndsAHungGitAtOnceAndSendsNothing) {
  test::TempDir dir;
  const auto started = dir.path() / "git-started";
  // The marker is made before the sleep, so the test knows when git hangs. exec replaces the
  // shell, leaving one process to end rather than a shell with a child.
  test::FakeGit hung("touch '" + started.string() + "'\nexec sleep 30\n");
  test::FakeBoard board;
  AppState state;
  state.replace(Config{board.url(), "tok", "ana", dir.str(), ""});
  std::mutex mu;
  std::vector<std::string> titles;
  std::chrono::steady_clock::time_point stopping;
  {
    Reporter reporter(state, [&](const std::string& t) {
      std::lock_guard lock(mu);
      titles.push_back(t);
    });
    // Waits at most 1500 × 10 ms, about 15 s, for the reporter's thread to start git.
    for (int i = 0; i < 1500 && !std::filesystem::exists(started); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(started));
    // Taken last in the block, so the time measured below is that of the reporter's destructor.
    stopping = std::chrono::steady_clock::now();
  }
  // Each git run would otherwise hold the quit for its 30 s, up to the 60 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
  // An interrupted probe must not pass for an empty working copy: neither a title nor a report may
  // come of it.
  EXPECT_TRUE(titles.empty());
  EXPECT_TRUE(board.requests().empty());
}

}  // namespace
}  // namespace tarnwick
