// GET /events: pushed notice of a changed peer answer, and the stream's ends.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <thread>

#include "board-harness.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kOpen = ": tarnwick events";
constexpr std::string_view kPeers = "event: peers\ndata: changed\n\n";

struct Team {
  explicit Team(TestBoard& board) {
    json owner = board.share("ana");
    ana = owner["token"];
    bo = board.join(owner["code"], "bo")["token"];
    cy = board.join(board.post("/invites", json::object(), ana).json["code"], "cy")["token"];
  }
  std::string ana, bo, cy;
};

TEST(Events, AChangedReportReachesTheOtherMembersStreamsOnly) {
  TestBoard board;
  Team team(board);
  EventStream bo(board.port(), team.bo);
  EventStream ana(board.port(), team.ana);
  ASSERT_TRUE(bo.wait_for(kOpen, 2s)) << bo.received();
  ASSERT_TRUE(ana.wait_for(kOpen, 2s));
  EXPECT_NE(bo.received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(bo.received().find("Transfer-Encoding: chunked"), std::string::npos);

  board.report(team.ana, {"src/a.cc"});
  EXPECT_TRUE(bo.wait_for(kPeers, 2s)) << bo.received();
  // The same report again changes nothing anyone sees; another file does.
  board.report(team.ana, {"src/a.cc"});
  EXPECT_FALSE(bo.wait_for(kPeers, 1500ms, 2));
  board.report(team.ana, {"src/a.cc", "src/b.cc"});
  EXPECT_TRUE(bo.wait_for(kPeers, 2s, 2));
  // So does a file changed in a commit not pushed yet, and then another commit to compare with.
  json report = {{"branch", "main"},
                 {"files", {"src/a.cc", "src/b.cc"}},
                 {"repo", "github.com/q/r"},
                 {"unpushed", {"src/c.cc"}},
                 {"user", "ana"}};
  ASSERT_EQ(board.post("/report", report, team.ana).status, 200u);
  EXPECT_TRUE(bo.wait_for(kPeers, 3s, 3)) << bo.received();
  report["reference"] = std::string(40, 'e');
  ASSERT_EQ(board.post("/report", report, team.ana).status, 200u);
  EXPECT_TRUE(bo.wait_for(kPeers, 3s, 4)) << bo.received();
  // Nobody is told of their own report.
  EXPECT_EQ(ana.count(kPeers), 0u);
}

TEST(Events, BurstsAreMergedToOneEventASecond) {
  TestBoard board;
  Team team(board);
  EventStream bo(board.port(), team.bo);
  ASSERT_TRUE(bo.wait_for(kOpen, 2s));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) board.report(team.ana, {"src/" + std::to_string(i)});
  ASSERT_TRUE(bo.wait_for(kPeers, 3s, 2));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The first goes at once, the rest wait for the second's end and go as one.
  EXPECT_FALSE(bo.wait_for(kPeers, 1500ms, 3));
  EXPECT_GE(elapsed, 900ms);
}

TEST(Events, RevokeAndRotationEndTheirStreamsAtOnce) {
  TestBoard board;
  Team team(board);
  EventStream bo(board.port(), team.bo);
  EventStream cy(board.port(), team.cy);
  ASSERT_TRUE(bo.wait_for(kOpen, 2s));
  ASSERT_TRUE(cy.wait_for(kOpen, 2s));

  const std::string bo_id = board.get("/members", team.ana).json["members"][1]["hash"];
  ASSERT_EQ(board.post("/revoke", {{"hash", bo_id}}, team.ana).status, 200u);
  EXPECT_TRUE(bo.closed_within(1s));
  // The others' answers lost bo's report.
  EXPECT_TRUE(cy.wait_for(kPeers, 2s));

  ASSERT_EQ(board.post("/rotate", json::object(), team.cy).status, 200u);
  EXPECT_TRUE(cy.closed_within(1s));
  EXPECT_EQ(board.app().hub().streams(), 0u);
}

TEST(Events, WhoMayOpenAStreamAndHowMany) {
  TestBoard board;
  Team team(board);
  EXPECT_EQ(board.get("/events").status, 401u);
  const std::string view = board.post("/viewtoken", json::object(), team.ana).json["token"];
  EXPECT_EQ(board.get("/events", view).status, 403u);
  EXPECT_EQ(board.post("/events", json::object(), team.ana).status, 405u);

  // A third stream of one member ends the oldest, which may be a dead one left by a reconnect.
  EventStream first(board.port(), team.bo);
  ASSERT_TRUE(first.wait_for(kOpen, 2s));
  EventStream second(board.port(), team.bo);
  ASSERT_TRUE(second.wait_for(kOpen, 2s));
  EventStream third(board.port(), team.bo);
  ASSERT_TRUE(third.wait_for(kOpen, 2s));
  EXPECT_TRUE(first.closed_within(1s));
  board.report(team.ana, {"x"});
  EXPECT_TRUE(second.wait_for(kPeers, 2s));
  EXPECT_TRUE(third.wait_for(kPeers, 2s));
  EXPECT_EQ(board.app().hub().streams(), 2u);
}

TEST(Events, ABoardWithoutPushSaysSoAndHasNoStreams) {
  Options options = TestBoard::test_options();
  options.push = false;
  TestBoard board(options);
  Team team(board);
  EXPECT_EQ(board.get("/healthz").json["features"], json({"lines", "unpushed"}));
  EXPECT_EQ(board.get("/events", team.bo).status, 404u);
}

// Heartbeats every few milliseconds: a client that reads keeps its stream; one that reads
// nothing fills its small buffers, its write times out and the board lets it go, instead of
// holding what it could not send.
TEST(Events, HeartbeatsFlowAndAClientThatNeverReadsIsDropped) {
  Options options = TestBoard::test_options();
  options.limits.heartbeat = 2ms;
  options.limits.body_timeout = 1s;
  TestBoard board(options);
  Team team(board);
  EventStream reader(board.port(), team.bo);
  EventStream sleeper(board.port(), team.cy, 2048);
  ASSERT_TRUE(reader.wait_for(":\n\n", 2s, 10));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (board.app().hub().streams() > 1 && std::chrono::steady_clock::now() < deadline) {
    board.report(team.ana, {"f" + std::to_string(reader.count(":\n\n"))});
    reader.wait_for("never", 100ms);
  }
  EXPECT_EQ(board.app().hub().streams(), 1u);
  EXPECT_FALSE(reader.closed_within(200ms));
}

// HEAD answers GET's head without opening a stream; an HTTP/1.0 client gets a 1.0 answer whose
// body runs until the connection closes, as 1.0 has no chunks.
TEST(Events, HeadAndHttp10GetAnswersTheyCanRead) {
  TestBoard board;
  Team team(board);
  const std::string auth = "Authorization: Bearer " + team.bo + "\r\n";
  const std::string head =
      raw_exchange(board.port(),
                   "HEAD /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n", 2s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  const std::string anonymous = raw_exchange(
      board.port(), "HEAD /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401")) << anonymous;
  EXPECT_EQ(board.app().hub().streams(), 0u);

  // The stream's body ends with the connection: here when its token is rotated.
  auto old = std::async(std::launch::async, [&] {
    return raw_exchange(board.port(), "GET /events HTTP/1.0\r\n" + auth + "\r\n", 10s);
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (board.app().hub().streams() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(board.post("/rotate", json::object(), team.bo).status, 200u);
  const std::string answer = old.get();
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_EQ(answer.find("chunked"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n: tarnwick events\n\n")) << answer;
}

// A stream is refused with 503 past the project's cap and the server's, while ordinary
// requests go on; a place freed is taken again.
TEST(Events, StreamsAreCappedPerProjectAndInTotal) {
  Options options = TestBoard::test_options();
  options.limits.max_project_streams = 3;
  options.limits.max_streams = 4;
  TestBoard board(options);
  Team team(board);
  const std::string dee = board.share("dee", "github.com/q/other")["token"];
  auto open = [&](const std::string& token) {
    auto stream = std::make_unique<EventStream>(board.port(), token);
    EXPECT_TRUE(stream->wait_for("\r\n\r\n", 2s)) << stream->received();
    return stream;
  };
  auto refused = [](const EventStream& stream) {
    return stream.received().starts_with("HTTP/1.1 503") &&
           stream.received().find("Retry-After: ") != std::string::npos;
  };
  auto ana = open(team.ana);
  auto bo = open(team.bo);
  auto cy = open(team.cy);
  auto ana_again = open(team.ana);
  EXPECT_TRUE(refused(*ana_again)) << ana_again->received();
  auto dee_first = open(dee);
  EXPECT_TRUE(dee_first->received().starts_with("HTTP/1.1 200")) << dee_first->received();
  auto dee_again = open(dee);
  EXPECT_TRUE(refused(*dee_again)) << dee_again->received();
  EXPECT_EQ(board.get("/healthz").status, 200u);
  EXPECT_EQ(board.app().hub().streams(), 4u);

  bo.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (board.app().hub().streams() > 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ana_again = open(team.ana);
  EXPECT_TRUE(ana_again->received().starts_with("HTTP/1.1 200")) << ana_again->received();
}

// Without --max-streams, streams take at most half the descriptors left past a reserve: the
// rest stay for ordinary requests.
TEST(Events, StreamsLeaveDescriptorsForOrdinaryRequests) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 320);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t cap = (lowered.rlim_cur - 128) / 2;
  {
    TestBoard board;
    json owner = board.share("ana");
    std::vector<std::string> tokens = {owner["token"].get<std::string>()};
    while (tokens.size() * 2 <= cap) {
      const std::string code = board.post("/invites", json::object(), tokens[0]).json["code"];
      tokens.push_back(
          board.join(code, "m" + std::to_string(tokens.size()))["token"].get<std::string>());
    }
    std::list<EventStream> streams;
    for (std::size_t i = 0; i < cap; ++i) {
      EventStream& stream = streams.emplace_back(board.port(), tokens[i / 2]);
      ASSERT_TRUE(stream.wait_for("\r\n\r\n", 2s)) << i;
      ASSERT_TRUE(stream.received().starts_with("HTTP/1.1 200")) << i << stream.received();
    }
    EventStream past(board.port(), tokens.back());
    EXPECT_TRUE(past.wait_for("\r\n\r\n", 2s));
    EXPECT_TRUE(past.received().starts_with("HTTP/1.1 503")) << past.received();
    EXPECT_EQ(board.get("/healthz").status, 200u);
    EXPECT_EQ(board.get("/members", tokens[0]).status, 200u);
  }
  setrlimit(RLIMIT_NOFILE, &before);
}

// A stream that blocks while it is nudged; counts its nudges and ends.
class HeldSink final : public EventSink {
 public:
  void nudge() override {
    ++nudges;
    release.get_future().wait();
  }
  void end() override { ++ends; }
  std::promise<void> release;
  std::atomic<int> nudges{0};
  std::atomic<int> ends{0};
};

// The report that changes what a project's streams see is answered without waiting while they
// are nudged (thousands of streams take a while).
TEST(Events, AReportIsAnsweredWithoutWaitingForItsStreams) {
  TestBoard board;
  Team team(board);
  const Caller bo = board.app().service().authenticate(team.bo).value();
  auto sink = std::make_shared<HeldSink>();
  const StreamHolder holder{bo.grant.member.project_id, bo.grant.member.id, bo.token_hash};
  ASSERT_EQ(board.app().hub().join(holder, sink, board.app().hub().mark()).first,
            EventHub::Joined::joined);
  auto report = std::async(std::launch::async, [&] { board.report(team.ana, {"src/a.cc"}); });
  const bool answered = report.wait_for(5s) == std::future_status::ready;
  // The hub's own thread nudges the stream, possibly only after the report was answered.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sink->nudges == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  sink->release.set_value();
  report.wait();
  EXPECT_TRUE(answered);
  EXPECT_EQ(sink->nudges, 1);
}

// A revoke or rotation that the hub hears between a stream's token check and its joining ends
// the stream before it opens; other events do not.
TEST(Events, ARevokeOrRotationWhileAStreamOpensRefusesIt) {
  const StreamHolder bo{"p1", "m-bo", "hash-bo"};
  using Kind = BoardEvent::Kind;
  struct Case {
    BoardEvent event;
    EventHub::Joined joined;
  };
  const Case cases[] = {
      {{Kind::token_gone, "p1", "m-bo", "hash-bo"}, EventHub::Joined::gone},
      {{Kind::member_gone, "p1", "m-bo", ""}, EventHub::Joined::gone},
      {{Kind::member_gone, "p1", "m-cy", ""}, EventHub::Joined::joined},
      {{Kind::member_gone, "p2", "m-bo", ""}, EventHub::Joined::joined},
      {{Kind::token_gone, "p1", "m-bo", "hash-old"}, EventHub::Joined::joined},
      {{Kind::peers_changed, "p1", "m-cy", ""}, EventHub::Joined::joined},
  };
  for (const Case& c : cases) {
    EventHub hub;
    auto sink = std::make_shared<HeldSink>();
    const std::uint64_t mark = hub.mark();
    hub.deliver(c.event);
    EXPECT_EQ(hub.join(bo, sink, mark).first, c.joined) << encode_event(c.event);
    // Checked after the event: the stream is as good as any.
    EventHub later;
    later.deliver(c.event);
    EXPECT_EQ(later.join(bo, sink, later.mark()).first, EventHub::Joined::joined);
  }
}

}  // namespace
}  // namespace tarnwick::board::testing
