// Several board servers on one PostgreSQL database behave like one board; moving a board
// between SQLite and PostgreSQL with migrate-db.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board-harness.h"
#include "embedded-files.h"
#include "postgres-server.h"
#include "store-open.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;

const std::string kPeers = "/tarnwick?user=x&repo=github.com%2Fq%2Fr";

struct Exit {
  int status = -1;
  std::string output;
};

// tarnwick-board with `args` (our own temporary paths and URIs), standard error included.
Exit run_board(const std::string& args) {
  Exit run;
  const std::string line = std::string(TARNWICK_BOARD_BIN) + " " + args + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class TwoBoards : public ::testing::Test {
 protected:
  static Options options() {
    Options o = TestBoard::test_options();
    o.policy.join_failures_per_address = 0;
    return o;
  }
  void start(Options o = options()) {
    uri_ = PostgresServer::shared().new_database();
    a_ = std::make_unique<TestBoard>(o, uri_);
    b_ = std::make_unique<TestBoard>(o, uri_);
  }

  std::string uri_;
  std::unique_ptr<TestBoard> a_;
  std::unique_ptr<TestBoard> b_;
};

// Whether `holds` comes true within a second, asking every 20 ms.
bool within_a_second(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A stream held on one server hears of reports and revokes made through the other, as
// quickly as the database passes notifications on.
TEST_F(TwoBoards, EventsReachStreamsHeldOnTheOtherServer) {
  start();
  json owner = a_->share("ana");
  json bo = b_->join(owner["code"], "bo");
  json cy = a_->join(a_->post("/invites", json::object(), owner["token"]).json["code"], "cy");
  EventStream bo_stream(b_->port(), bo["token"]);
  EventStream cy_stream(b_->port(), cy["token"]);
  ASSERT_TRUE(bo_stream.wait_for(": tarnwick events", std::chrono::seconds(2)));
  ASSERT_TRUE(cy_stream.wait_for(": tarnwick events", std::chrono::seconds(2)));
  // b_ reads the project once, so that a stale kept copy would show below.
  EXPECT_EQ(b_->get("/tarnwick?user=bo&repo=github.com%2Fq%2Fr", bo["token"]).json["peers"].size(),
            0u);

  const auto sent = std::chrono::steady_clock::now();
  a_->report(owner["token"], {"src/a.cc"});
  ASSERT_TRUE(bo_stream.wait_for("event: peers", std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  // The nudge is worth following at once: the other server answers with the new report.
  Answer peers = b_->get("/tarnwick?user=bo&repo=github.com%2Fq%2Fr", bo["token"]);
  ASSERT_EQ(peers.json["peers"].size(), 1u) << peers.body;
  EXPECT_EQ(peers.json["peers"][0]["files"], json({"src/a.cc"}));

  const std::string bo_id = a_->get("/members", owner["token"]).json["members"][1]["hash"];
  ASSERT_EQ(a_->post("/revoke", {{"hash", bo_id}}, owner["token"]).status, 200u);
  EXPECT_TRUE(bo_stream.closed_within(std::chrono::seconds(1)));
  ASSERT_EQ(a_->post("/rotate", json::object(), cy["token"]).status, 200u);
  EXPECT_TRUE(cy_stream.closed_within(std::chrono::seconds(1)));
}

// A revoke made while one server's listener is away (its session killed, the database taking
// no new ones) reaches nobody there; once it listens again it looks at its streams' tokens
// itself, and ends the revoked member's.
TEST_F(TwoBoards, ARevokeMissedWhileListeningAgainEndsTheStreamAfterwards) {
  start();
  json owner = a_->share("ana");
  json bo = b_->join(owner["code"], "bo");
  json cy = b_->join(a_->post("/invites", json::object(), owner["token"]).json["code"], "cy");
  EventStream bo_stream(b_->port(), bo["token"]);
  EventStream cy_stream(b_->port(), cy["token"]);
  ASSERT_TRUE(bo_stream.wait_for(": tarnwick events", std::chrono::seconds(2)));
  ASSERT_TRUE(cy_stream.wait_for(": tarnwick events", std::chrono::seconds(2)));
  const std::string bo_id = a_->get("/members", owner["token"]).json["members"][1]["hash"];

  PostgresServer& server = PostgresServer::shared();
  const std::size_t slash = uri_.find("@/") + 2;
  const std::string name = uri_.substr(slash, uri_.find('?') - slash);
  const std::string admin = uri_.substr(0, slash) + "postgres" + uri_.substr(uri_.find('?'));
  const std::string listeners = "FROM pg_stat_activity WHERE datname = '" + name +
                                "' AND query LIKE 'LISTEN%' AND state = 'idle'";
  server.query(admin, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
  server.query(admin, "SELECT count(pg_terminate_backend(pid)) " + listeners);
  EXPECT_TRUE(
      within_a_second([&] { return server.query(admin, "SELECT count(*) " + listeners) == "0"; }));

  ASSERT_EQ(a_->post("/revoke", {{"hash", bo_id}}, owner["token"]).status, 200u);
  EXPECT_FALSE(bo_stream.closed_within(std::chrono::seconds(1))) << "nobody listens on b_";
  server.query(admin, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
  EXPECT_TRUE(bo_stream.closed_within(std::chrono::seconds(5)));
  EXPECT_FALSE(cy_stream.closed_within(std::chrono::milliseconds(200)));
}

TEST_F(TwoBoards, ReportsRevokesAndRotationsReachTheOtherServerWithinASecond) {
  start();
  json owner = a_->share("ana");
  json bo = b_->join(owner["code"], "bo");
  json cy = a_->join(a_->post("/invites", json::object(), owner["token"]).json["code"], "cy");

  // Both servers have read the project before the writes below, so neither answers from
  // a first read.
  ASSERT_EQ(a_->get(kPeers, owner["token"]).json["peers"].size(), 0u);
  ASSERT_EQ(b_->get("/members", cy["token"]).status, 200u);

  b_->report(bo["token"], {"src/a.c"});
  Answer peers;
  EXPECT_TRUE(within_a_second([&] {
    peers = a_->get(kPeers, owner["token"]);
    return peers.json["peers"].size() == 1u;
  })) << peers.body;
  EXPECT_EQ(peers.json["peers"][0]["files"], json({"src/a.c"}));

  const std::string cy_hash = b_->get("/members", cy["token"]).json["members"][2]["hash"];
  ASSERT_EQ(a_->post("/revoke", {{"hash", cy_hash}}, owner["token"]).status, 200u);
  EXPECT_EQ(a_->get("/members", cy["token"]).status, 401u) << "at once where it was made";
  EXPECT_TRUE(within_a_second([&] { return b_->get("/members", cy["token"]).status == 401u; }));
  EXPECT_EQ(b_->post("/report", {{"branch", "m"}, {"files", {"x"}}, {"repo", "r"}, {"user", "cy"}},
                     cy["token"])
                .status,
            401u);

  ASSERT_EQ(b_->get("/members", bo["token"]).status, 200u);
  const std::string fresh = a_->post_raw("/rotate", std::nullopt, bo["token"]).json["token"];
  EXPECT_EQ(a_->get("/members", bo["token"]).status, 401u) << "at once where it was made";
  EXPECT_TRUE(within_a_second([&] { return b_->get("/members", bo["token"]).status == 401u; }));
  EXPECT_EQ(b_->get("/members", fresh).status, 200u);
}

// Each server keeps the grants it has read while it hears the others' events; a revoke or a
// rotation through one server ends them on the other as soon as its event arrives, well
// before any ageing would.
TEST_F(TwoBoards, ARevokedTokenIsRefusedOnEveryServerAtOnce) {
  start();
  json owner = a_->share("ana");
  json bo = b_->join(owner["code"], "bo");
  const std::string body =
      json{{"branch", "m"}, {"files", {"a.c"}}, {"repo", "github.com/q/r"}, {"user", "bo"}}.dump();
  // b has bo's grant and his report, repeated, in hand.
  ASSERT_EQ(b_->post_raw("/report", body, bo["token"]).status, 200u);
  ASSERT_EQ(b_->post_raw("/report", body, bo["token"]).status, 200u);
  const std::string bo_hash = a_->get("/members", owner["token"]).json["members"][1]["hash"];
  ASSERT_EQ(a_->post("/revoke", {{"hash", bo_hash}}, owner["token"]).status, 200u);
  const auto revoked = std::chrono::steady_clock::now();
  unsigned status = 0;
  while (std::chrono::steady_clock::now() - revoked < std::chrono::seconds(2)) {
    status = b_->post_raw("/report", body, bo["token"]).status;
    if (status == 401u) break;
  }
  EXPECT_EQ(status, 401u);
  EXPECT_LT(std::chrono::steady_clock::now() - revoked, std::chrono::milliseconds(300));
  EXPECT_EQ(b_->get("/members", bo["token"]).status, 401u);
  EXPECT_TRUE(a_->get(kPeers, owner["token"]).json["peers"].empty());
  EXPECT_TRUE(b_->get(kPeers, owner["token"]).json["peers"].empty());
}

// A member whose newer report went through the other server, then repeats an older one here:
// the repeat is a change, taken in full, and both servers answer with it.
TEST_F(TwoBoards, ARepeatAfterANewerReportThroughTheOtherServerIsTakenInFull) {
  start();
  json owner = a_->share("ana");
  json bo = b_->join(owner["code"], "bo");
  auto body = [](const char* file) {
    return json{{"branch", "m"}, {"files", {file}}, {"repo", "github.com/q/r"}, {"user", "bo"}}
        .dump();
  };
  auto files_on = [&](TestBoard& board) {
    const json peers = board.get(kPeers, owner["token"]).json["peers"];
    return peers.size() == 1u ? peers[0]["files"][0].get<std::string>() : std::string();
  };
  ASSERT_EQ(a_->post_raw("/report", body("old.c"), bo["token"]).status, 200u);
  ASSERT_EQ(files_on(*a_), "old.c");
  ASSERT_EQ(b_->post_raw("/report", body("new.c"), bo["token"]).status, 200u);
  ASSERT_TRUE(within_a_second([&] { return files_on(*a_) == "new.c"; }));
  ASSERT_EQ(a_->post_raw("/report", body("old.c"), bo["token"]).status, 200u);
  EXPECT_EQ(files_on(*a_), "old.c");
  EXPECT_TRUE(within_a_second([&] { return files_on(*b_) == "old.c"; }));
  // Read again from the database, by a server that kept nothing.
  TestBoard third(options(), uri_);
  EXPECT_EQ(files_on(third), "old.c");
}

// A report answered 200 is committed: a board killed right after the answers loses none.
TEST(Postgres, AReportAnswered200SurvivesAKillOfTheBoard) {
  const std::string uri = PostgresServer::shared().new_database();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {TARNWICK_BOARD_BIN,       "--listen", "127.0.0.1:0", "--db", uri,
                                   "--projects-per-address", "0"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TARNWICK_BOARD_BIN, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line.push_back(c);
  close(out[0]);
  const auto colon = line.rfind(':');
  ASSERT_NE(colon, std::string::npos) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));

  namespace http = boost::beast::http;
  auto call = [&](http::verb verb, const std::string& target, const json& body,
                  const std::string& token) {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(port, verb, target, body.dump(), headers);
  };
  const json owner =
      call(http::verb::post, "/projects", {{"repo", "github.com/q/r"}, {"user", "ana"}}, "").json;
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) {
    const json invite = call(http::verb::post, "/invites", json::object(), owner["token"]).json;
    tokens.push_back(call(http::verb::post, "/join",
                          {{"code", invite["code"]}, {"user", "m" + std::to_string(i)}}, "")
                         .json["token"]);
  }
  // Concurrent reports, so that they share batches; the board dies right after the answers.
  std::vector<std::future<unsigned>> sent;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    sent.push_back(std::async(std::launch::async, [&, i] {
      return call(http::verb::post, "/report",
                  {{"branch", "m"},
                   {"files", {"f" + std::to_string(i)}},
                   {"repo", "github.com/q/r"},
                   {"user", "x"}},
                  tokens[i])
          .status;
    }));
  }
  std::vector<unsigned> statuses;
  for (auto& one : sent) statuses.push_back(one.get());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (unsigned status : statuses) ASSERT_EQ(status, 200u);

  TestBoard after(TestBoard::test_options(), uri);
  const json peers =
      after.get("/tarnwick?user=x&repo=github.com%2Fq%2Fr", owner["token"]).json["peers"];
  EXPECT_EQ(peers.size(), tokens.size()) << peers.dump();
}

TEST_F(TwoBoards, FiftyRacingRedemptionsOverTwoServersAdmitOne) {
  start();
  json owner = a_->share("ana");
  std::vector<std::future<unsigned>> joins;
  for (int i = 0; i < 50; ++i) {
    TestBoard* board = i % 2 ? a_.get() : b_.get();
    joins.push_back(std::async(std::launch::async, [board, &owner, i] {
      return board->post("/join", {{"code", owner["code"]}, {"user", "u" + std::to_string(i)}})
          .status;
    }));
  }
  std::map<unsigned, int> statuses;
  for (auto& join : joins) ++statuses[join.get()];
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{200u, 1}, {404u, 49}}));
  EXPECT_EQ(b_->get("/members", owner["token"]).json["members"].size(), 2u);
}

TEST_F(TwoBoards, LimitsCountEveryServersCalls) {
  Options o = options();
  o.policy.projects_per_address = 3;
  o.policy.join_failures_per_address = 2;
  start(o);
  for (TestBoard* board : {a_.get(), b_.get(), a_.get()}) board->share();
  EXPECT_EQ(b_->post("/projects", {{"repo", "r"}, {"user", "u"}}).status, 429u);
  EXPECT_EQ(a_->post("/join", {{"code", "AAAAAAAA"}, {"user", "u"}}).status, 404u);
  EXPECT_EQ(b_->post("/join", {{"code", "AAAAAAAA"}, {"user", "u"}}).status, 404u);
  Answer locked = a_->post("/join", {{"code", "AAAAAAAA"}, {"user", "u"}});
  EXPECT_EQ(locked.status, 429u);
  EXPECT_FALSE(locked.header("Retry-After").empty());
}

TEST_F(TwoBoards, ADatabaseRestartAnswers503ThenServesAgainWithoutLosingAcknowledgedWrites) {
  start();
  json owner = a_->share("ana");
  json bo = b_->join(owner["code"], "bo");
  std::atomic<bool> done{false};
  std::atomic<int> last_acknowledged{-1};
  std::map<unsigned, int> statuses;
  std::thread client([&] {
    for (int n = 0; !done && n < 100000; ++n) {
      TestBoard* board = n % 2 ? a_.get() : b_.get();
      Answer answer = board->post("/report",
                                  {{"branch", "m"},
                                   {"files", {"f" + std::to_string(n)}},
                                   {"repo", "github.com/q/r"},
                                   {"user", "bo"}},
                                  bo["token"]);
      ++statuses[answer.status];
      if (answer.status == 200) last_acknowledged = n;
      if (answer.status == 503) {
        EXPECT_FALSE(answer.error().empty()) << answer.body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PostgresServer::shared().stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Answer down = a_->get(kPeers, owner["token"]);
  EXPECT_EQ(down.status, 503u);
  EXPECT_EQ(down.header("Content-Type"), "application/json");
  // Alive, but not ready: a load balancer takes it out of rotation.
  EXPECT_EQ(a_->get("/healthz").status, 200u);
  Answer not_ready = a_->get("/readyz");
  EXPECT_EQ(not_ready.status, 503u);
  EXPECT_EQ(not_ready.json, (json{{"ok", false}, {"error", "the database does not answer"}}));
  PostgresServer::shared().start();
  const int before = last_acknowledged;
  for (int i = 0; i < 200 && last_acknowledged <= before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  done = true;
  client.join();
  // Ready again once a write-out of reports (about once a second) has gone through.
  unsigned ready = 0;
  for (int i = 0; i < 60 && ready != 200u; ++i) {
    ready = b_->get("/readyz").status;
    if (ready != 200u) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ready, 200u);

  EXPECT_GT(statuses[503], 0);
  EXPECT_GT(statuses[200], 0);
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << count << " answers of " << status;
  }
  // The newest report stored is the last acknowledged one, or one whose answer the outage cut;
  // those taken by the other server show here within a second.
  Answer peers;
  EXPECT_TRUE(within_a_second([&] {
    peers = a_->get(kPeers, owner["token"]);
    if (peers.status != 200u || peers.json["peers"].size() != 1u) return false;
    const std::string file = peers.json["peers"][0]["files"][0];
    return std::stoi(file.substr(1)) >= last_acknowledged.load();
  })) << peers.body;
}

// A database that answers reads but takes no reports used to leave /readyz at 200 while every
// report got 500, so the load balancer kept sending reports there.
TEST(PostgresReadiness, NotReadyWhileTheDatabaseTakesNoReports) {
  const std::string uri = PostgresServer::shared().new_database();
  TestBoard board(TestBoard::test_options(), uri);
  json owner = board.share("ana");
  auto report = [&] {
    return board
        .post("/report",
              {{"branch", "m"}, {"files", {"a.c"}}, {"repo", "github.com/q/r"}, {"user", "ana"}},
              owner["token"])
        .status;
  };
  // Every write of a report fails, whatever the cause (a full disk, say).
  PostgresServer::shared().query(
      uri,
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'disk full'; END$$; "
      "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON presence FOR EACH ROW EXECUTE FUNCTION "
      "refuse()");
  EXPECT_EQ(report(), 500u);
  EXPECT_EQ(board.get("/readyz").status, 200u);  // one failure may be the report's own
  EXPECT_EQ(report(), 500u);
  EXPECT_EQ(report(), 500u);
  Answer answer = board.get("/readyz");
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.json["error"], "reports cannot be written to the database");
  PostgresServer::shared().query(uri, "DROP TRIGGER refuse ON presence");
  EXPECT_EQ(report(), 200u);
  EXPECT_EQ(board.get("/readyz").status, 200u);

  // A database that takes no writes at all is not ready before any report fails.
  const std::string name = PostgresServer::shared().query(uri, "SELECT current_database()");
  PostgresServer::shared().query(
      uri, "ALTER DATABASE \"" + name + "\" SET default_transaction_read_only = on");
  PostgresServer::shared().query(
      uri,
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid()");
  // More checks than the pool has sessions: those the database ended fail anyway.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(board.get("/readyz").status, 503u) << i;

  // Writable again (said from another database: this one's sessions may write nothing): ready
  // once its sessions are new.
  std::string other = uri;
  other.replace(other.find("/" + name), name.size() + 1, "/postgres");
  PostgresServer::shared().query(
      other, "ALTER DATABASE \"" + name + "\" RESET default_transaction_read_only");
  PostgresServer::shared().query(
      uri,
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid()");
  // Reports are written out once a second: ready after the first that goes through.
  unsigned ready = 0;
  for (int i = 0; i < 100 && ready != 200u; ++i) {
    ready = board.get("/readyz").status;
    if (ready != 200u) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ready, 200u);
}

TEST_F(TwoBoards, ASlowQueryDelaysOnlyTheRequestsWaitingOnIt) {
  start();
  json owner = a_->share("ana");
  json bo = a_->join(owner["code"], "bo");
  const std::string bo_id = a_->get("/members", owner["token"]).json["members"][1]["hash"];

  // Another session holds bo's row, so bo's report waits for it.
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(uri_.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  PQclear(PQexec(holder.get(), "BEGIN"));
  const std::string lock = "SELECT 1 FROM members WHERE public_id = '" + bo_id + "' FOR UPDATE";
  PQclear(PQexec(holder.get(), lock.c_str()));

  auto slow = std::async(std::launch::async, [&] {
    return a_
        ->post("/report",
               {{"branch", "m"}, {"files", {"a.c"}}, {"repo", "github.com/q/r"}, {"user", "b"}},
               bo["token"])
        .status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(a_->get(kPeers, owner["token"]).status, 200u);
    ASSERT_EQ(a_->get("/members", owner["token"]).status, 200u);
  }
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  PQclear(PQexec(holder.get(), "ROLLBACK"));
  EXPECT_EQ(slow.get(), 200u);
}

TEST(Postgres, ServersStartingTogetherMigrateOnce) {
  const std::string uri = PostgresServer::shared().new_database();
  std::vector<std::future<bool>> opened;
  for (int i = 0; i < 4; ++i) {
    opened.push_back(std::async(std::launch::async, [&] { return open_store(uri).ok(); }));
  }
  for (auto& store : opened) EXPECT_TRUE(store.get());
  EXPECT_EQ(PostgresServer::shared().query(uri, "SELECT count(*) FROM tarnwick_migrations"),
            std::to_string(postgres_migrations().size()));
}

TEST(Postgres, APasswordInTheUriIsWarnedAboutAndNeverPrinted) {
  Exit run = run_board("--listen 127.0.0.1:0 --db 'postgresql://u:s3cr3t@127.0.0.1:1/board'");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("warning: the --db URI holds a password"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("given with --db-password-file"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("s3cr3t"), std::string::npos) << run.output;
}

// libpq's key=value form names a PostgreSQL database as well as a URI does.
TEST(PostgresDb, TakesAKeyValueConnectionString) {
  const std::string uri = PostgresServer::shared().new_database();
  std::string key_value;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  ASSERT_NE(options, nullptr);
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val && *o->val) key_value += std::string(o->keyword) + "='" + o->val + "' ";
  }
  PQconninfoFree(options);
  TestBoard board(TestBoard::test_options(), key_value);
  board.share("ana");
  EXPECT_EQ(PostgresServer::shared().query(uri, "SELECT count(*) FROM projects"), "1");
}

TEST(MigrateDb, MovesAPopulatedSqliteBoardToPostgresAndBack) {
  const std::string uri = PostgresServer::shared().new_database();
  json owner;
  json bo;
  std::string fresh_bo;
  std::string open_code;
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-move-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  const std::string sqlite_file = (dir / "from.db").string();
  const std::string back = (dir / "back.db").string();
  std::string cy_token;
  {
    TestBoard board;
    owner = board.share("ana");
    bo = board.join(owner["code"], "bo");
    json cy = board.join(board.post("/invites", json::object(), owner["token"]).json["code"], "cy");
    cy_token = cy["token"];
    const std::string cy_hash = board.get("/members", owner["token"]).json["members"][2]["hash"];
    ASSERT_EQ(board.post("/revoke", {{"hash", cy_hash}}, owner["token"]).status, 200u);
    fresh_bo = board.post_raw("/rotate", std::nullopt, bo["token"]).json["token"];
    open_code = board.post("/invites", json::object(), owner["token"]).json["code"];
    board.report(fresh_bo, {"src/a.c"});
    // A board still writing the source would add what the copy misses: refused.
    Exit live = run_board("migrate-db --from '" + board.db_path().string() + "' --to '" +
                          (dir / "live.db").string() + "'");
    EXPECT_EQ(live.status, 1);
    EXPECT_NE(live.output.find("--from: a running board has " + board.db_path().string() + " open"),
              std::string::npos)
        << live.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "live.db"));
    board.stop();
    std::filesystem::copy_file(board.db_path(), sqlite_file);
  }
  Exit moved = run_board("migrate-db --from '" + sqlite_file + "' --to '" + uri + "'");
  ASSERT_EQ(moved.status, 0) << moved.output;
  Exit again = run_board("migrate-db --from '" + sqlite_file + "' --to '" + uri + "'");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("already holds a board"), std::string::npos) << again.output;

  auto check = [&](TestBoard& board) {
    EXPECT_EQ(board.get("/members", bo["token"]).status, 401u);
    EXPECT_EQ(board.get("/members", cy_token).status, 401u);
    Answer peers = board.get(kPeers, owner["token"]);
    ASSERT_EQ(peers.json["peers"].size(), 1u) << peers.body;
    EXPECT_EQ(peers.json["peers"][0]["files"], json({"src/a.c"}));
    EXPECT_EQ(board.get("/members", fresh_bo).json["members"].size(), 2u);
  };
  {
    // A board whose connection string names its sessions otherwise is noticed as well.
    const std::string named =
        uri + (uri.find('?') == std::string::npos ? "?" : "&") + "application_name=board-one";
    TestBoard board(TestBoard::test_options(), named);
    check(board);
    Exit live = run_board("migrate-db --from '" + uri + "' --to '" + back + "'");
    EXPECT_EQ(live.status, 1);
    EXPECT_NE(live.output.find("--from: a running board is connected to the database"),
              std::string::npos)
        << live.output;
    board.stop();
    Exit returned = run_board("migrate-db --from '" + uri + "' --to '" + back + "'");
    ASSERT_EQ(returned.status, 0) << returned.output;
  }
  {
    // The SQLite copy made from PostgreSQL serves the same board, the open invite included.
    TestBoard board(TestBoard::test_options(), back);
    check(board);
    EXPECT_EQ(board.join(open_code, "dee")["user"], "dee");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::board::testing
