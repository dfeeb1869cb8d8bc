// The shipped program: its command line, listening line, request log and shutdown.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "board-harness.h"
#include "board-version.h"
#include "listen-warning.h"

// Starts the board's real executable as a child process and checks it from outside: by exit
// status, captured output, HTTP answers and the files it leaves. A serving test asks for port 0,
// learns the chosen port from the child's first output line, sends requests there, signals the
// child, waits for its exit and then reads its log. That order matters, because draining a pipe
// goes on until the child's end of it is closed. Temporary folders are declared before the
// children that use them, so destruction kills the process before its database folder goes. The
// warning's host table is checked by a direct call instead.
extern char** environ;

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;

// tarnwick-board as a child process with its standard output and error captured.
class Child {
 public:
  // Spawns the program with both pipes attached, and throws when a pipe or the spawn fails. The
  // file actions run in the child in the order added: first the write ends become descriptors 1
  // and 2, then the read ends are closed.
  explicit Child(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // The program's own path becomes argv[0]. `args` is a by-value copy, so inserting here leaves
    // the caller's list alone.
    args.insert(args.begin(), TARNWICK_BOARD_BIN);
    // These pointers aim into the strings of `args`, so they are taken after the insert, which may
    // move the strings, and `args` must outlive the spawn. The list has to end with a null
    // pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TARNWICK_BOARD_BIN, &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copies of the write ends, or reading would never meet end of
    // file after the child exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // Once wait_exit has collected the child, pid_ is -1 and this is skipped. The test matters,
    // because kill with -1 addresses every process the caller may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Standard output up to its first line, or "" after 20 s.
  std::string first_line() {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd fd{out_, POLLIN, 0};
      // Reads one byte at a time so that nothing after the newline is taken from the pipe; later
      // output is left for all_stdout. The 20 s count anew for each byte. A child that exits
      // without a full line also gives "", as read then returns 0.
      if (poll(&fd, 1, 20000) <= 0 || read(out_, &c, 1) != 1) return "";
      line.push_back(c);
    }
    return line;
  }

  // Exit status, or -1 when the program has not ended within `wait`.
  int wait_exit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return 0 at once while the child still runs, so the loop can keep to
      // its deadline by polling every 20 ms.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is collected and its number may be reused, so it is forgotten here to keep
        // the destructor from killing a stranger.
        pid_ = -1;
        // Death by a signal is given as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
        // A crash therefore can't be mistaken for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Reads until end of file, so it blocks while the child still holds its end open. Call it after
  // wait_exit has returned a status. What it has read is gone from the pipe, so a second call
  // returns "".
  std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  std::string all_stdout() { return drain(out_); }
  std::string all_stderr() { return drain(err_); }
  // Call this only before wait_exit has returned a status, as pid_ must still name the child.
  void signal(int number) { kill(pid_, number); }

 private:
  // The running child, or -1 before the spawn and after wait_exit has collected it.
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The port of the "listening on" line, or 0 when the line is not as expected.
std::uint16_t listening_port(Child& child, const std::string& scheme = "http") {
  const std::string line = child.first_line();
  const std::string prefix = "listening on " + scheme + "://127.0.0.1:";
  const std::string digits = line.substr(std::min(prefix.size(), line.size()));
  // At least two characters are needed, one digit and the newline, so a line that stops after the
  // colon is refused.
  if (!line.starts_with(prefix) || digits.size() < 2 || !digits.ends_with("\n") ||
      digits.find_first_not_of("0123456789\n") != std::string::npos) {
    ADD_FAILURE() << "unexpected first line: " << line;
    return 0;
  }
  // stoi stops at the newline, so "43211\n" gives 43211.
  return static_cast<std::uint16_t>(std::stoi(digits));
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on file before a child process is started to look at it.
void test_write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder for one test, removed with all its contents when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a
    // writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-cli-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(Cli, HelpListsEveryFlagWithItsDefault) {
  Child child({"--help"});
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
  const std::string help = child.all_stdout();
  for (const char* flag :
       {"--listen HOST:PORT", "--db PATH", "--tls-cert FILE", "--tls-key FILE",
        "--allow-origin ORIGIN", "--trust-forwarded-for", "--max-body BYTES", "--max-files N",
        "--invite-ttl SECONDS", "--view-token-ttl SECONDS", "--peer-window SECONDS",
        "--join-failures-per-address N", "--join-failures-total N", "--projects-per-address N",
        "--idle-timeout SECONDS", "--header-timeout SECONDS", "--body-timeout SECONDS"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
  // The defaults are looked for anywhere in the text, so this doesn't tie a value to its flag;
  // several flags may share one.
  for (const char* fallback : {"[127.0.0.1:8787]", "[4194304]", "[10000]", "[604800]", "[3600]",
                               "[60]", "[20]", "[1000]", "[30]"}) {
    EXPECT_NE(help.find(fallback), std::string::npos) << fallback;
  }
}

TEST(Cli, BadArgumentsStopWithAMessage) {
  // An unknown flag, a malformed address, a negative count, a certificate without its key and a
  // wildcard origin must each end with status 2 before the board serves.
  for (std::vector<std::string> args : {std::vector<std::string>{"--frobnicate"},
                                        {"--listen", "nowhere"},
                                        {"--threads", "-1"},
                                        {"--tls-cert", "only-a-cert.pem"},
                                        {"--allow-origin", "*"}}) {
    Child child(args);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 2) << args[0];
    EXPECT_NE(child.all_stderr().find("tarnwick-board: "), std::string::npos);
  }
}

TEST(Cli, ServesLogsWithoutSecretsAndStopsCleanlyOnSigterm) {
  TempDir dir;
  Child child({"--listen", "127.0.0.1:0", "--db", dir.file("board.db")});
  const std::uint16_t port = listening_port(child);
  ASSERT_NE(port, 0);
  namespace http = boost::beast::http;
  auto post = [&](const std::string& path, const json& body, const std::string& token = "") {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(port, http::verb::post, path, body.dump(), headers);
  };

  json owner = post("/projects", {{"repo", "github.com/q/r"}, {"user", "ana"}}).json;
  json bo = post("/join", {{"code", owner["code"]}, {"user", "bo"}}).json;
  ASSERT_TRUE(bo.contains("token"));
  // Reported with bo's token, as ana's answer below shows the files of her peers.
  post("/report",
       {{"branch", "main"},
        {"files", {"secret-plan.txt"}},
        {"repo", "github.com/q/r"},
        {"user", "bo"}},
       bo["token"]);
  // Sent in the query string. The log is expected to show "GET / 200 ", the path without its
  // query, and this text must appear nowhere in it.
  const std::string payload = "eyJ0IjoidG9rZW4ifQ==";
  EXPECT_EQ(http_request(port, http::verb::get, "/?join=" + payload).status, 200u);
  EXPECT_EQ(
      http_request(port, http::verb::get, "/tarnwick?user=ana&repo=github.com%2Fq%2Fr",
                   std::nullopt, {{"Authorization", "Bearer " + owner["token"].get<std::string>()}})
          .json["peers"][0]["files"][0],
      "secret-plan.txt");

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
  const std::string log = child.all_stderr();
  for (const char* expected : {"POST /projects 200 ", "POST /join 200 ", "POST /report 200 ",
                               "GET / 200 ", "GET /tarnwick 200 "}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // Besides both tokens, the join code and the query payload, this looks for the repository's
  // host, which went through request bodies and the /tarnwick query.
  for (const std::string& secret :
       {owner["token"].get<std::string>(), bo["token"].get<std::string>(),
        owner["code"].get<std::string>(), payload, std::string("github.com")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }

  // The report was written out on the way down and is back after a restart.
  Child again({"--listen", "127.0.0.1:0", "--db", dir.file("board.db")});
  const std::uint16_t again_port = listening_port(again);
  ASSERT_NE(again_port, 0);
  Answer peers = http_request(again_port, http::verb::get,
                              "/tarnwick?user=ana&repo=github.com%2Fq%2Fr", std::nullopt,
                              {{"Authorization", "Bearer " + owner["token"].get<std::string>()}});
  EXPECT_EQ(peers.json["peers"][0]["files"][0], "secret-plan.txt");
  // The first board was stopped with SIGTERM; SIGINT must lead to the same clean exit.
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(std::chrono::seconds(20)), 0);
}

TEST(Cli, VersionAndPlainHttpWarning) {
  Child version({"--version"});
  EXPECT_EQ(version.wait_exit(std::chrono::seconds(20)), 0);
  // Compared whole, so nothing else may be printed to standard output.
  EXPECT_EQ(version.all_stdout(), std::string("tarnwick-board ") + TARNWICK_VERSION + "\n");

  TempDir dir;
  struct Case {
    // Needs at least two entries, as the failure messages below print the second, the address.
    std::vector<std::string> extra;
    bool warns;
  };
  // 0.0.0.0 is reached from other computers; the loopback and proxied set-ups are not.
  const Case cases[] = {
      {{"--listen", "0.0.0.0:0"}, true},
      {{"--listen", "[::]:0"}, true},
      {{"--listen", "127.0.0.1:0"}, false},
      {{"--listen", "[::1]:0"}, false},
      {{"--listen", "0.0.0.0:0", "--trust-forwarded-for"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--db", dir.file("board.db")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Child child(args);
    // Waiting for the first line makes sure that start-up has got as far as listening before
    // SIGTERM is sent. Each child ends before the next one opens the same database file.
    ASSERT_FALSE(child.first_line().empty()) << c.extra[1];
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
    const std::string log = child.all_stderr();
    EXPECT_EQ(log.find("without TLS") != std::string::npos, c.warns) << c.extra[1] << "\n" << log;
  }
}

// The same hosts the app and the page count as this computer; --listen takes IPv6 addresses
// without their brackets.
TEST(Cli, PlainHttpWarningSparesExactlyTheLoopbackHosts) {
  std::ifstream file(TARNWICK_LOOPBACK_CASES);
  const json table = json::parse(file);
  // Each case is a pair: a host, and whether it counts as loopback. The warning must be present
  // exactly when the second value is false.
  for (const json& c : table["cases"]) {
    std::string host = c[0];
    // "[::1]" has five characters, so three are kept from position 1, giving "::1". The host must
    // not be empty, as front is called on it.
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    Options options;
    options.host = host;
    EXPECT_EQ(plain_http_warning(options).has_value(), !c[1].get<bool>()) << host;
  }
}

TEST(Cli, BackupCopiesALiveDatabase) {
  TempDir dir;
  // The writer below creates up to 2000 projects from one address, so the per-address setting is
  // given as 0 to let them through.
  Child board(
      {"--listen", "127.0.0.1:0", "--db", dir.file("board.db"), "--projects-per-address", "0"});
  const std::uint16_t port = listening_port(board);
  ASSERT_NE(port, 0);
  namespace http = boost::beast::http;

  // Projects keep being created while the copies are taken.
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  // A project is counted after its 200 has arrived, so while this runs the database can hold one
  // more than `created` says.
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      const json body = {{"repo", "github.com/q/r" + std::to_string(i)}, {"user", "ana"}};
      if (http_request(port, http::verb::post, "/projects", body.dump(),
                       {{"Content-Type", "application/json"}})
              .status == 200) {
        ++created;
      }
    }
  });
  // Waits at most about 10 s, 2000 times 5 ms, for 20 projects, so the first copy is taken from a
  // database that is known to have content and is still being written.
  for (int i = 0; i < 2000 && created < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<int> counted;
  for (int round = 0; round < 3; ++round) {
    const std::string copy = dir.file("copy" + std::to_string(round) + ".db");
    Child backup({"backup", "--db", dir.file("board.db"), "--to", copy});
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(30)), 0) << backup.all_stderr();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Returns the first column of the first row as text, or "" when the statement fails or has no
    // row. The text is copied into `value` before sqlite3_finalize, which frees SQLite's own
    // buffer.
    auto single = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      std::string value;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
      return value;
    };
    EXPECT_EQ(single("PRAGMA integrity_check"), "ok");
    // Every project of the copy has its owner: no half-written creation.
    EXPECT_EQ(single("SELECT count(*) FROM projects WHERE id NOT IN (SELECT project_id FROM "
                     "members)"),
              "0");
    counted.push_back(std::stoi(single("SELECT count(*) FROM projects")));
    sqlite3_close(db);
  }
  stop = true;
  writer.join();
  // The first backup started after 20 creations had been answered, so it must hold at least those.
  EXPECT_GE(counted.front(), 20);
  // Compared only after the join: by then the last creation has been counted too, so a copy
  // holding more projects than `created` would be wrong.
  EXPECT_LE(counted.back(), created.load());

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for a command line that can't be used, such as a missing --to; status 1 is for a
  // well-formed backup that fails, such as one from a missing database or into a missing folder.
  const Case failures[] = {
      {{"backup", "--db", dir.file("missing.db"), "--to", dir.file("x.db")}, 1},
      {{"backup", "--db", dir.file("board.db")}, 2},
      {{"backup", "--frobnicate"}, 2},
      {{"backup", "--db", dir.file("board.db"), "--to", dir.file("no/such/dir.db")}, 1},
  };
  for (const Case& c : failures) {
    Child backup(c.args);
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(20)), c.status) << c.args.back();
    EXPECT_NE(backup.all_stderr().find("tarnwick-board backup: "), std::string::npos);
  }
  // Opening the source must not have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));

  // Targets that are not a new name or a regular file, or are (or could be) the database's own
  // files, are refused and left as they were; the live -wal file once was replaced, and the
  // board's next start found no tables.
  namespace fs = std::filesystem;
  fs::create_directory(dir.file("adir"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.file("other"));
  // A second name for the same file in another folder, so comparing paths or folders is not enough
  // to recognise the database.
  fs::create_hard_link(dir.file("board.db"), dir.file("other/same.db"));
  // The link points at an ordinary finished copy, so what gets it refused is being a link and not
  // what it leads to.
  fs::create_symlink(dir.file("copy0.db"), dir.file("link.db"));
  // The board is still running, so its -wal file is in use; without it the -wal case below would
  // test a name and not a live file.
  ASSERT_TRUE(fs::exists(dir.file("board.db-wal")));
  // Each pair is a target and a part of the message it must give. "adir/../board.db.bak" doesn't
  // exist and only turns out to be beside the database once the ".." is resolved.
  const std::pair<std::string, std::string> refused[] = {
      {"/dev/null", "/dev/null is not a regular file"},
      {dir.file("fifo"), "is not a regular file"},
      {dir.file("adir"), "adir is a folder; give --to the path of a file, such as "},
      {dir.file("board.db"), "is the database itself"},
      {dir.file("other/same.db"), "is the database itself"},
      {dir.file("board.db-wal"), "is beside the database and its name starts with"},
      {dir.file("board.db-shm"), "is beside the database"},
      {dir.file("board.db-journal"), "is beside the database"},
      {dir.file("adir/../board.db.bak"), "is beside the database"},
      {dir.file("link.db"), "is a symbolic link"},
  };
  for (const auto& [to, why] : refused) {
    Child backup({"backup", "--db", dir.file("board.db"), "--to", to});
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(20)), 1) << to;
    EXPECT_NE(backup.all_stderr().find(why), std::string::npos) << backup.all_stderr();
  }
  EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.db")));
  EXPECT_FALSE(fs::exists(dir.file("board.db.bak")));
  // The folder was created empty and must still be: any entry is a failure.
  for (const auto& entry : fs::directory_iterator(dir.file("adir"))) ADD_FAILURE() << entry.path();

  // The copy holds every token digest: readable by its owner alone, also where an older,
  // readable copy stood.
  const mode_t old_mask = umask(022);
  const std::string kept = dir.file("other/kept.db");
  test_write(kept, "an older copy");
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  for (const std::string& to : {kept, dir.file("other/new.db")}) {
    Child backup({"backup", "--db", dir.file("board.db"), "--to", to});
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(30)), 0) << backup.all_stderr();
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << to;
  }
  // The mask belongs to the whole test process, so it is put back for the tests that follow.
  umask(old_mask);
  board.signal(SIGTERM);
  EXPECT_EQ(board.wait_exit(std::chrono::seconds(20)), 0);
}

// The whole URI, password included, used to be printed; a key=value string used to start a
// board on a new SQLite file named after it.
TEST(Cli, DatabaseErrorsNeverShowThePasswordAndKeyValueStringsMeanPostgres) {
  const std::string key_value =
      "host=127.0.0.1 port=1"
      " dbname=tarnwick user=tarnwick password=SECRETKV connect_timeout=2";
  // The two strings fail at different points: the URI has an unclosed bracket and can't be parsed,
  // while the key=value form is valid but names port 1, where no server is expected. Both
  // passwords begin with SECRET, so one search covers them.
  for (const std::string& db : {std::string("postgresql://tarnwick:SECRETURI@[::1"), key_value}) {
    Child board({"--listen", "127.0.0.1:0", "--db", db});
    EXPECT_EQ(board.wait_exit(std::chrono::seconds(30)), 1) << db;
    const std::string log = board.all_stderr();
    EXPECT_NE(log.find("cannot open the PostgreSQL database"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    if (db.starts_with("postgresql:")) {
      EXPECT_NE(log.find("****"), std::string::npos) << log;
    }

    // The target's folder doesn't exist, and the source can't be opened either, so the command has
    // to fail; what matters is that its message hides the password.
    Child migrate({"migrate-db", "--from", db, "--to", "/nonexistent/x.db"});
    EXPECT_EQ(migrate.wait_exit(std::chrono::seconds(30)), 1) << db;
    EXPECT_EQ(migrate.all_stderr().find("SECRET"), std::string::npos) << migrate.all_stderr();
  }
  // The string has no slash, so if it had been taken for a SQLite path the file would stand in the
  // current folder under this name.
  EXPECT_FALSE(std::filesystem::exists(key_value));
}

TEST(Cli, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  // Makes a self-signed certificate valid for one day. -nodes leaves the key without a passphrase,
  // so the board can load it without asking for one.
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  Child child({"--listen", "127.0.0.1:0", "--db", dir.file("board.db"), "--tls-cert", cert,
               "--tls-key", key});
  const std::uint16_t port = listening_port(child, "https");
  ASSERT_NE(port, 0);

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // A self-signed certificate is its own issuer, so loading it as the trusted one lets the
  // handshake succeed under verify_peer, and only if the board presents a certificate that checks
  // out against it.
  tls.load_verify_file(cert);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  stream.set_verify_mode(asio::ssl::verify_peer);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  // Shared by all the calls, because a read may take in more bytes than one response needs and the
  // rest must be there for the next.
  beast::flat_buffer buffer;
  // Sends one request and reads its whole answer on the same TLS connection, so calls must follow
  // one another. The 11 stands for HTTP/1.1, which keeps the connection open between them.
  auto call = [&](http::verb method, const std::string& target, const std::string& token,
                  const std::string& body) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
      // Sets Content-Length from the body, so it must come after the body is assigned.
      request.prepare_payload();
    }
    http::write(stream, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(stream, buffer, parser);
    return parser.release();
  };
  auto response = call(http::verb::get, "/members", "", "");
  EXPECT_EQ(response.result_int(), 401u);
  EXPECT_NE(response.body().find("error"), std::string::npos);

  // A board answer larger than a turn of writing, most of it written from the stored report.
  response = call(http::verb::post, "/projects", "", R"({"repo":"github.com/q/r","user":"ana"})");
  ASSERT_EQ(response.result_int(), 200u);
  const std::string token = nlohmann::json::parse(response.body())["token"];
  std::vector<std::string> files;
  // Each name is 85 to 88 bytes long, "src/0" or "src/3999" plus 80 more, which makes about
  // 351,000 bytes in all.
  for (int i = 0; i < 4000; ++i) files.push_back("src/" + std::to_string(i) + std::string(80, 'x'));
  const nlohmann::json report = {
      {"branch", "main"}, {"files", files}, {"repo", "github.com/q/r"}, {"user", "ana"}};
  EXPECT_EQ(call(http::verb::post, "/report", token, report.dump()).result_int(), 200u);
  response = call(http::verb::get, "/board", token, "");
  ASSERT_EQ(response.result_int(), 200u);
  const auto board = nlohmann::json::parse(response.body());
  // dump writes compact JSON with sorted keys, so equality means the board's bytes are exactly
  // what the library would write, even where the answer is put together from stored text.
  EXPECT_EQ(board.dump(), response.body());
  EXPECT_EQ(board["members"][0]["files"], nlohmann::json(files));

  // The client's connection is still open here, and the board must exit in time all the same.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace tarnwick::board::testing
