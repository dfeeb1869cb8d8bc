// What a restart keeps: projects, members, tokens, invites and the latest reports.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <thread>

#include "board-harness.h"

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;

TEST(Persistence, ARestartKeepsStateAndReports) {
  TestBoard board;
  json owner = board.share("ana");
  json bo = board.join(owner["code"], "bo");
  json cy = board.join(board.post("/invites", json::object(), owner["token"]).json["code"], "cy");
  const std::string unused = board.post("/invites", json::object(), owner["token"]).json["code"];
  const std::string cy_hash = board.get("/members", owner["token"]).json["members"][2]["hash"];
  ASSERT_EQ(board.post("/revoke", {{"hash", cy_hash}}, owner["token"]).status, 200u);
  const std::string old_bo = bo["token"];
  const std::string new_bo = board.post_raw("/rotate", std::nullopt, old_bo).json["token"];
  board.report(new_bo, {"src/a.c"}, "github.com/q/r", "topic");
  const std::string view = board.post_raw("/viewtoken", std::nullopt, owner["token"]).json["token"];

  board.restart();

  EXPECT_EQ(board.get("/members", old_bo).status, 401u);
  EXPECT_EQ(board.get("/members", cy["token"]).status, 401u);
  Answer members = board.get("/members", new_bo);
  ASSERT_EQ(members.status, 200u);
  ASSERT_EQ(members.json["members"].size(), 2u);
  EXPECT_EQ(members.json["members"][0]["role"], "owner");
  EXPECT_EQ(board.get("/board", view).status, 200u);

  Answer peers = board.get("/tarnwick?user=ana&repo=github.com%2Fq%2Fr", owner["token"]);
  ASSERT_EQ(peers.json["peers"].size(), 1u);
  EXPECT_EQ(peers.json["peers"][0]["user"], "bo");
  EXPECT_EQ(peers.json["peers"][0]["branch"], "topic");
  EXPECT_EQ(peers.json["peers"][0]["files"], json({"src/a.c"}));

  // The invite left over still works once, and a revoked name is free again.
  EXPECT_EQ(board.join(unused, "cy")["user"], "cy");
  EXPECT_EQ(board.post("/join", {{"code", owner["code"]}, {"user", "dee"}}).status, 404u);
}

int presence_rows(const std::filesystem::path& db_path, const std::string& file) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM presence WHERE files LIKE ?", -1, &stmt, nullptr);
    const std::string pattern = "%" + file + "%";
    sqlite3_bind_text(stmt, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

TEST(Persistence, ReportsAreWrittenBehindWhileRunning) {
  TestBoard board;
  json owner = board.share();
  board.report(owner["token"], {"written-behind.txt"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (presence_rows(board.db_path(), "written-behind.txt") != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(presence_rows(board.db_path(), "written-behind.txt"), 1);
}

// SQLite goes on writing to files deleted under it, and the next start finds none of it: the
// board is not ready then, for the deleted database as for its deleted -wal.
TEST(Persistence, NotReadyOnceTheDatabaseFilesAreDeletedUnderIt) {
  for (const std::string deleted : {"", "-wal"}) {
    TestBoard board;
    board.share();
    EXPECT_EQ(board.get("/readyz").status, 200u);
    std::filesystem::remove(board.db_path().string() + deleted);
    Answer answer = board.get("/readyz");
    EXPECT_EQ(answer.status, 503u) << deleted;
    EXPECT_EQ(answer.json, (json{{"ok", false}, {"error", "the database does not answer"}}));
  }
}

// Every token digest is in it: a database the board makes, run by hand or by migrate-db, is
// its owner's alone whatever the umask, and so are SQLite's files beside it.
TEST(Persistence, ANewDatabaseIsReadableByItsOwnerOnly) {
  const mode_t old_mask = umask(022);
  {
    TestBoard board;
    board.share();
    for (const std::string file : {"", "-wal", "-shm"}) {
      struct stat info {};
      ASSERT_EQ(stat((board.db_path().string() + file).c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
  }
  umask(old_mask);
}

TEST(Persistence, StoppingFinishesRequestsInFlightAndClosesIdleOnes) {
  TestBoard board;
  json owner = board.share();
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), board.port());
  tcp::socket idle(io);
  idle.connect(endpoint);
  tcp::socket busy(io);
  busy.connect(endpoint);
  const std::string body =
      R"({"branch":"main","files":["late.txt"],"repo":"github.com/q/r","user":"ana"})";
  const std::string head =
      "POST /report HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer " +
      owner["token"].get<std::string>() + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  asio::write(busy, asio::buffer(head + body.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  board.app().request_stop();
  // The idle connection is closed at once.
  char byte;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // The request under way is still answered, and its report is written out.
  asio::write(busy, asio::buffer(body.substr(10)));
  std::string answer;
  asio::read(busy, asio::dynamic_buffer(answer), ec);  // until the server closes
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(board.app().wait(), 0);
  EXPECT_EQ(presence_rows(board.db_path(), "late.txt"), 1);
}

}  // namespace
}  // namespace tarnwick::board::testing
