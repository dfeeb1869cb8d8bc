#include "reporter.h"

#include <condition_variable>
#include <filesystem>

#include <gtest/gtest.h>

#include "fake-board.h"
#include "git-repo.h"
#include "git.h"
#include "status-json.h"
#include "status-text.h"
#include "text.h"
#include "title.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Runs reporter_loop on this thread for `cycles` cycles; `between` runs in each pause.
struct LoopRun {
  std::vector<std::string> titles;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<CycleStatus> statuses;
};

// The reports and peer queries among a board's requests: the reporter's stream also asks
// /healthz (no token, nothing of the working copy) whether the board offers events.
std::vector<test::RecordedRequest> reporting(const test::FakeBoard& board) {
  auto requests = board.requests();
  std::erase_if(requests, [](const test::RecordedRequest& r) { return r.target == "/healthz"; });
  return requests;
}

LoopRun run_cycles(const AppState& state, int cycles,
                   const std::function<void(int)>& between = nullptr,
                   BoardClientOptions client_options = {}) {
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
      stop.get_token(), state,
      [&](const CycleStatus& s) {
        run.titles.push_back(s.title);
        run.statuses.push_back(s);
      },
      sleeper, std::move(client_options));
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
  Config config(std::string url) const {
    return Config{std::move(url), "tok", "ana bé&", repo_.path(), ""};
  }
  std::string run_one(const Config& c) {
    state_.replace(c);
    const auto run = run_cycles(state_, 1);
    EXPECT_LE(run.titles.size(), 1u);
    return run.titles.empty() ? "(none)" : run.titles.front();
  }

  test::GitRepo repo_;
  test::FakeBoard board_;
  AppState state_;
};

TEST_F(ReporterTest, CleanCopyReportsThenQueriesAndShowsClear) {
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
  EXPECT_EQ(requests[1].target, "/tarnwick?user=ana%20b%C3%A9%26&repo=github.com%2Fo%2Fn");
  EXPECT_EQ(requests[1].authorization, "Bearer tok");
}

TEST_F(ReporterTest, PeersAndCollisionsFromTheAnswer) {
  repo_.write("a.txt", "2");
  repo_.write("b.txt", "2");
  repo_.write("new.log", "x");
  Config c = config(board_.url());
  c.ignore = "*.log";

  board_.answer_peers(200, R"({"peers":[{"user":"bo","files":["c.txt"]}]})");
  EXPECT_EQ(run_one(c), "🟡 1");
  EXPECT_EQ(board_.requests().back().target,
            "/tarnwick?user=ana%20b%C3%A9%26&repo=github.com%2Fo%2Fn");
  EXPECT_EQ(
      board_.requests().front().body,
      R"({"branch":"main","files":["a.txt","b.txt"],"repo":"github.com/o/n","user":"ana bé&"})");

  // Each listed path the user changed too is a collision: three in two files.
  board_.answer_peers(200, R"({"peers":[{"files":["a.txt"]},{"files":["a.txt","b.txt"]}]})");
  EXPECT_EQ(run_one(c), "🔴 3");
}

// The report is the four members exactly for a board that does not list "lines"; to one that
// does, the fifth member carries each changed file's base blob and hunks, and the teammates'
// lines in the answer grade the shared files.
TEST_F(ReporterTest, LinesGoOnlyToABoardThatListsThemAndGradeTheAnswer) {
  repo_.write("a.txt", "2");
  state_.replace(config(board_.url()));
  run_cycles(state_, 1);
  EXPECT_EQ(board_.requests().front().body,
            R"({"branch":"main","files":["a.txt"],"repo":"github.com/o/n","user":"ana bé&"})");
  EXPECT_EQ(board_.health_checks(), 1u);

  board_.offer_features(std::vector<std::string>{"push", "lines"});
  const std::string base = std::string(trim(git(repo_.path(), {"rev-parse", "HEAD:a.txt"})));
  board_.answer_peers(200, R"({"peers":[{"user":"bo","files":["a.txt","b.txt"],"lines":{"a.txt":)"
                           R"({"base":")" +
                               base + R"(","hunks":[[1,1,"0000000000000000"]]}}}]})");
  const LoopRun run = run_cycles(state_, 2);
  const auto requests = board_.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::string body = requests[4].body;  // the second cycle's report
  ASSERT_TRUE(body.starts_with(R"({"branch":"main","files":["a.txt"],"lines":{"a.txt":{"base":")" +
                               base + R"(","hunks":[[1,1,")"))
      << body;
  EXPECT_TRUE(body.ends_with(R"("]]}},"repo":"github.com/o/n","user":"ana bé&"})")) << body;
  // Asked once for the loop, not once a cycle.
  EXPECT_EQ(board_.health_checks(), 2u);
  ASSERT_EQ(run.statuses.size(), 2u);
  ASSERT_EQ(run.statuses[0].overlaps.size(), 1u);
  EXPECT_EQ(overlap_menu_lines(run.statuses[0].overlaps),
            std::vector<std::string>{"a.txt \u2014 bo (same lines 1)"});
}

// Work committed but not pushed: its files go as "unpushed", with the reference commit, only to
// a board that lists the feature (the report stays as it was for one that does not), and count
// against a teammate's changes either way.
TEST_F(ReporterTest, UnpushedWorkGoesOnlyToABoardThatListsItAndCountsEitherWay) {
  test::GitRepo upstream("upstream");
  upstream.git({"config", "receive.denyCurrentBranch", "ignore"});
  repo_.git({"remote", "add", "mine", upstream.path()});
  repo_.git({"push", "-q", "mine", "main"});
  repo_.git({"branch", "-q", "-u", "mine/main"});
  const std::string reference = std::string(trim(git(repo_.path(), {"rev-parse", "HEAD"})));
  repo_.write("b.txt", "2");
  repo_.commit_all("not pushed");
  repo_.write("a.txt", "2");
  board_.answer_peers(200, R"({"peers":[{"user":"bo","files":["b.txt"]}]})");
  state_.replace(config(board_.url()));
  const auto last_report = [&] {
    std::string body;
    for (const auto& request : reporting(board_)) {
      if (request.target == "/report") body = request.body;
    }
    return body;
  };

  board_.offer_features(std::vector<std::string>{"lines"});
  LoopRun run = run_cycles(state_, 1);
  std::string body = last_report();
  EXPECT_EQ(body.find("unpushed"), std::string::npos) << body;
  EXPECT_EQ(body.find("reference"), std::string::npos) << body;
  // Such a board refuses lines of a path the report does not list: only a.txt's go.
  EXPECT_NE(body.find(R"("lines":{"a.txt":)"), std::string::npos) << body;
  EXPECT_EQ(body.find("b.txt"), std::string::npos) << body;
  ASSERT_EQ(run.statuses.size(), 1u);
  EXPECT_EQ(overlap_menu_lines(run.statuses[0].overlaps),
            std::vector<std::string>{"b.txt \u2014 bo (same lines, whole file)"});

  board_.offer_features(std::vector<std::string>{"lines", "unpushed"});
  run = run_cycles(state_, 1);
  body = last_report();
  EXPECT_NE(body.find(R"("reference":")" + reference + R"(")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("unpushed":["b.txt"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("b.txt":{"base":")"), std::string::npos) << body;  // its lines too
  EXPECT_TRUE(body.starts_with(R"({"branch":"main","files":["a.txt"],)")) << body;
}

// An error answer (a proxy whose board is down, a revoked token) used to read as "nobody is
// active": all clear. It is no answer: ⚪️ with why, the last known overlaps kept as such.
TEST_F(ReporterTest, ErrorAnswersShowUnreachableWithWhyAndKeepTheLastKnown) {
  repo_.write("a.txt", "2");
  board_.answer_peers(200, R"({"peers":[{"user":"bo","files":["a.txt"]}]})");
  state_.replace(config(board_.url()));
  const auto run = run_cycles(state_, 4, [&](int done) {
    if (done == 1) board_.answer_peers(502, "<html>Bad Gateway</html>", "text/html");
    if (done == 2) board_.answer_peers(401, R"({"error":"unknown token"})");
    if (done == 3) board_.answer_peers(200, R"({"members":[]})");
  });
  EXPECT_EQ(run.titles, (std::vector<std::string>{"🔴 1", kTitleUnreachable, kTitleUnreachable,
                                                  kTitleUnreachable}));
  ASSERT_EQ(run.statuses.size(), 4u);
  EXPECT_EQ(run.statuses[1].board_failure, "the board did not answer: HTTP 502");
  EXPECT_EQ(run.statuses[2].board_failure,
            "the board refused this computer's token (HTTP 401): join again");
  EXPECT_EQ(run.statuses[3].board_failure,
            "the board did not answer: its answer holds no list of teammates");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(run.statuses[i].reachable) << i;
    EXPECT_EQ(run.statuses[i].overlaps, run.statuses[0].overlaps) << i;
    EXPECT_GT(run.statuses[i].known_at_ms, 0) << i;
  }
}

TEST_F(ReporterTest, UnreachableServerOrEmptyUrlShowsUnreachable) {
  EXPECT_EQ(run_one(config("http://127.0.0.1:" + std::to_string(test::closed_port()))),
            kTitleUnreachable);
  EXPECT_EQ(run_one(config("")), kTitleUnreachable);
}

TEST_F(ReporterTest, PlainHttpToAnotherHostSendsNothing) {
  test::ScopedEnv http_proxy("http_proxy", board_.url());
  EXPECT_EQ(run_one(config("http://board.example")), kTitleUnreachable);
  EXPECT_TRUE(board_.requests().empty());
}

TEST_F(ReporterTest, ANameGitWouldQuoteIsReportedAsItIsAndCollides) {
  repo_.write("café.txt", "1");
  repo_.commit_all();
  repo_.write("café.txt", "2");
  board_.answer_peers(200, R"({"peers":[{"user":"bo","files":["café.txt"]}]})");
  EXPECT_EQ(run_one(config(board_.url())), "🔴 1");
  EXPECT_EQ(board_.requests().front().body,
            R"({"branch":"main","files":["café.txt"],"repo":"github.com/o/n","user":"ana bé&"})");
}

// A look that fails is no clean working copy: the board keeps the last report until it ages
// out, rather than tell teammates that nothing is changed here.
TEST_F(ReporterTest, AFailedLookSendsNothingAndSaysWhy) {
  test::TempDir plain;
  const std::string moved = repo_.path() + "-moved";
  struct Case {
    const char* what;
    std::string folder;
    std::string why;
    std::function<void()> before = nullptr;
    std::function<void()> after = nullptr;
  };
  std::unique_ptr<test::FakeGit> broken;
  const Case cases[] = {
      {"outside a working copy", plain.str(), "not a git repository"},
      {"renamed away", repo_.path(), "the folder is missing",
       [&] { std::filesystem::rename(repo_.path(), moved); },
       [&] { std::filesystem::rename(moved, repo_.path()); }},
      {"git fails", repo_.path(), "index file corrupt",
       [&] {
         broken = std::make_unique<test::FakeGit>("echo 'fatal: index file corrupt' >&2; exit 128");
       },
       [&] { broken.reset(); }},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    Config conf = config(board_.url());
    conf.repo_path = c.folder;
    state_.replace(conf);
    const auto run = run_cycles(state_, 1);
    if (c.after) c.after();
    EXPECT_TRUE(board_.requests().empty()) << c.what;
    EXPECT_EQ(run.titles, std::vector<std::string>{kTitleUnreachable}) << c.what;
    ASSERT_EQ(run.statuses.size(), 1u) << c.what;
    const std::string& failure = run.statuses[0].look_failure;
    EXPECT_EQ(failure.rfind("the working copy " + c.folder + " cannot be read: ", 0), 0u)
        << failure;
    EXPECT_NE(failure.find(c.why), std::string::npos) << failure;
    EXPECT_EQ(status_menu_lines(run.statuses[0]).front().rfind("The working copy ", 0), 0u);
    EXPECT_EQ(status_to_json(run.statuses[0])["look_failure"], failure);
  }
}

TEST_F(ReporterTest, ReportsAgainOnceTheWorkingCopyIsBack) {
  const std::string moved = repo_.path() + "-moved";
  state_.replace(config(board_.url()));
  const auto run = run_cycles(state_, 3, [&](int done) {
    if (done == 1) std::filesystem::rename(repo_.path(), moved);
    if (done == 2) std::filesystem::rename(moved, repo_.path());
  });
  EXPECT_EQ(run.titles, (std::vector<std::string>{kTitleClear, kTitleUnreachable, kTitleClear}));
  const auto requests = board_.requests();
  ASSERT_EQ(requests.size(), 4u);  // report and query in the first and the third cycle
  EXPECT_EQ(requests[2].target, "/report");
}

// The menu and the live status used to show the last overlaps as if they were current.
TEST_F(ReporterTest, CyclesWithoutAnAnswerCarryTheLastKnownStateAndItsTime) {
  using std::chrono::system_clock;
  repo_.write("a.txt", "2");
  board_.answer_peers(200, R"({"peers":[{"user":"bo","branch":"x","files":["a.txt"]}]})");
  state_.replace(config(board_.url()));
  const std::string moved = repo_.path() + "-moved";
  const auto started = system_clock::now();
  system_clock::time_point answered;
  BoardClientOptions quick;
  quick.request_timeout = 300ms;
  const auto run = run_cycles(
      state_, 4,
      [&](int done) {
        if (done == 1) {
          answered = system_clock::now();
          board_.delay_answers(2s);  // no answer within the client's time
        } else if (done == 2) {
          board_.delay_answers(0ms);
          std::filesystem::rename(repo_.path(), moved);
        } else {
          std::filesystem::rename(moved, repo_.path());
          // Another board: what the first one told is no news about this one.
          state_.replace(config("http://127.0.0.1:" + std::to_string(test::closed_port())));
        }
      },
      quick);
  ASSERT_EQ(run.statuses.size(), 4u);
  // bo's report has no lines: a whole file.
  const std::vector<Overlap> overlap = {{"a.txt", {"bo"}, {FileGrade{}}}};
  EXPECT_TRUE(run.statuses[0].current());
  EXPECT_EQ(run.statuses[0].known_at_ms, 0);
  EXPECT_EQ(run.statuses[0].fresh, overlap);

  const auto ms = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  for (const size_t i : {1u, 2u}) {
    const CycleStatus& stale = run.statuses[i];
    EXPECT_FALSE(stale.current()) << i;
    EXPECT_EQ(stale.overlaps, overlap) << i;
    EXPECT_EQ(stale.teammates, run.statuses[0].teammates) << i;
    EXPECT_TRUE(stale.fresh.empty()) << i;
    EXPECT_GE(stale.known_at_ms, ms(started)) << i;
    EXPECT_LE(stale.known_at_ms, ms(answered)) << i;
    EXPECT_EQ(status_menu_lines(stale).at(1).rfind("Last known at ", 0), 0u) << i;
  }
  EXPECT_FALSE(run.statuses[1].reachable);
  EXPECT_FALSE(run.statuses[2].look_failure.empty());
  EXPECT_FALSE(run.statuses[3].reachable);
  EXPECT_TRUE(run.statuses[3].overlaps.empty());
  EXPECT_EQ(run.statuses[3].known_at_ms, 0);
}

TEST_F(ReporterTest, IncompleteSettingsProbeNothingSendNothingSetNothing) {
  test::TempDir marker_dir;
  const auto marker = marker_dir.path() / "git-ran";
  test::FakeGit fake("touch '" + marker.string() + "'\n");
  for (int field = 0; field < 3; ++field) {
    Config c = config(board_.url());
    (field == 0 ? c.token : field == 1 ? c.user : c.repo_path).clear();
    state_.replace(c);
    const auto run = run_cycles(state_, 2);
    EXPECT_TRUE(run.titles.empty());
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(Reporter, RunsTheFirstCycleOnItsThreadAndStopsCleanly) {
  test::GitRepo repo;
  test::FakeBoard board;
  AppState state;
  state.replace(Config{board.url(), "tok", "ana", repo.path(), ""});
  std::mutex mu;
  std::condition_variable titled;
  std::vector<std::string> titles;
  {
    Reporter reporter(state, [&](const CycleStatus& s) {
      std::lock_guard lock(mu);
      titles.push_back(s.title);
      titled.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(titled.wait_for(lock, 15s, [&] { return !titles.empty(); }));
  }  // the reporter is now in its 20 s pause; destruction must not wait for it
  EXPECT_EQ(titles, std::vector<std::string>{kTitleClear});
  EXPECT_EQ(reporting(board).size(), 2u);
}

TEST(Reporter, StoppingEndsAHungGitAtOnceAndSendsNothing) {
  test::TempDir dir;
  const auto started = dir.path() / "git-started";
  test::FakeGit hung("touch '" + started.string() + "'\nexec sleep 30\n");
  test::FakeBoard board;
  AppState state;
  state.replace(Config{board.url(), "tok", "ana", dir.str(), ""});
  std::mutex mu;
  std::vector<std::string> titles;
  std::chrono::steady_clock::time_point stopping;
  {
    Reporter reporter(state, [&](const CycleStatus& s) {
      std::lock_guard lock(mu);
      titles.push_back(s.title);
    });
    for (int i = 0; i < 1500 && !std::filesystem::exists(started); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(started));
    stopping = std::chrono::steady_clock::now();
  }
  // Each git run would otherwise hold the quit for its 30 s, up to the 60 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
  EXPECT_TRUE(titles.empty());
  EXPECT_TRUE(reporting(board).empty());
}

}  // namespace
}  // namespace tarnwick
