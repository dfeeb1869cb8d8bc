/*
 * Feeds SseReader hand-cut pieces of text, then runs PeerStream against a board started as a child
 * process. The parent learns the board's address from the first line the child prints, so no call
 * is made before that line has arrived. Midway the board is stopped and started again on the same
 * port and database, which keeps the address and the issued tokens usable. The stream's callbacks
 * only raise a counter and append to a log, and the test polls for the results with deadlines.
 */
#include "peer-stream.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp-dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(SseReader, NamesEachCompletedEventAcrossPiecesAndSkipsComments) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {{"event: peers\ndata: changed\n\n"}, {"peers"}},
      {{"event: pe", "ers\r\nda", "ta: x\r\n", "\r\n"}, {"peers"}},
      {{":\n\n", ": tarnwick events\n\n"}, {}},
      {{"data: a\n\nevent:peers\ndata:\n\n"}, {"message", "peers"}},
      {{"event: peers\n\n"}, {}},  // no data: no event
  };
  for (const Case& c : cases) {
    // One reader serves all pieces of a case, because an unfinished line is carried from one feed
    // to the next: "event: pe" and "ers" must join to "peers", and a CRLF pair may arrive in a
    // later piece.
    SseReader reader;
    std::vector<std::string> events;
    for (const auto& piece : c.pieces) {
      for (auto& event : reader.feed(piece)) events.push_back(event);
    }
    EXPECT_EQ(events, c.events) << c.pieces.front();
  }
}

// A real tarnwick-board on 127.0.0.1, restartable on the same port and database.
class BoardProcess {
 public:
  // Port 0 lets the system choose a free port; start reads the chosen one back.
  explicit BoardProcess(std::string db) : db_(std::move(db)) { start("0"); }
  ~BoardProcess() { stop(); }

  // Returns void because the ASSERT macros need that. If the board cannot be executed, the child
  // exits, the pipe closes and fgets returns null.
  void start(const std::string& port) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string listen = "127.0.0.1:" + port;
      execl(TARNWICK_BOARD_BIN, TARNWICK_BOARD_BIN, "--listen", listen.c_str(), "--db", db_.c_str(),
            "--event-heartbeat", "1", static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stdio buffers copied from the test process by fork.
      _exit(127);
    }
    // With the parent's write end still open, fgets would never see the end of the pipe when the
    // child dies silently.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
    fclose(lines);
    // Cuts the prefix and the newline; the port is what follows the last colon.
    url_ = std::string(line).substr(std::string("listening on ").size());
    while (!url_.empty() && url_.back() == '\n') url_.pop_back();
    port_ = url_.substr(url_.rfind(':') + 1);
  }
  // The guard also keeps kill from getting 0 or -1, which would signal a whole group of processes.
  // Waiting for the exit means the old board is gone before restart launches a new one.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  void restart() {
    stop();
    start(port_);
  }
  const std::string& url() const { return url_; }

  json call(const std::string& path, const json& body, const std::string& token = "") {
    httplib::Client client(url_);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto answer = client.Post(path, headers, body.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << path;
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

 private:
  std::string db_;
  pid_t pid_ = 0;
  std::string url_;
  std::string port_;
};

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

// The stream opens, passes pushed events on, breaks with the board and comes back with it;
// each opening also counts as a change, since events may have been missed meanwhile.
TEST(PeerStream, FollowsEventsAndReturnsAfterTheBoardComesBack) {
  test::TempDir dir;
  BoardProcess board((dir.path() / "board.db").string());
  const json owner = board.call("/projects", {{"repo", "r"}, {"user", "ana"}, {"inviteeName", ""}});
  const json bo = board.call("/join", {{"code", owner["code"]}, {"user", "bo"}});
  int reports = 0;
  auto ana_reports = [&] {
    board.call("/report",
               {{"branch", "main"},
                {"files", {"f" + std::to_string(++reports)}},
                {"repo", "r"},
                {"user", "ana"}},
               owner["token"]);
  };

  // Declared before the stream and so destroyed after it, since its callbacks use them. The
  // expected counts are 1 for the opening, 2 for a report, 3 for the reopening and 4 for the
  // second report.
  std::atomic<int> changes{0};
  std::mutex log_mutex;
  std::vector<std::string> log;
  PeerStream stream([&] { ++changes; },
                    [&](const std::string& line) {
                      std::lock_guard lock(log_mutex);
                      log.push_back(line);
                    });
  stream.follow(board.url(), bo["token"]);
  ASSERT_TRUE(eventually([&] { return stream.up(); }, 10s));
  EXPECT_TRUE(stream.offered());
  EXPECT_TRUE(eventually([&] { return changes == 1; }, 2s));
  ana_reports();
  EXPECT_TRUE(eventually([&] { return changes == 2; }, 3s));

  board.stop();
  EXPECT_TRUE(eventually([&] { return !stream.up(); }, 3s));
  board.restart();
  ASSERT_TRUE(eventually([&] { return stream.up(); }, 15s));
  EXPECT_TRUE(eventually([&] { return changes == 3; }, 2s));
  ana_reports();
  EXPECT_TRUE(eventually([&] { return changes == 4; }, 3s));
  std::lock_guard lock(log_mutex);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "event stream lost; peer queries every 20 s until it is back");

  // A revoked token is refused: the stream stays down instead of opening.
  stream.follow(board.url(), "not-a-token");
  EXPECT_TRUE(eventually([&] { return !stream.up(); }, 3s));
  // Passes only after the full two seconds of polling, as eventually returns early only on
  // success.
  EXPECT_FALSE(eventually([&] { return stream.up(); }, 2s));
}

}  // namespace
}  // namespace tarnwick
