// The shipped program: its command line, listening line, request log and shutdown.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "board-harness.h"
#include "board-version.h"
#include "db-password.h"
#include "listen-warning.h"
#include "temp-dir.h"

// posix_spawn takes the environment as an argument; this POSIX global hands the test's own on to
// the child.
extern char** environ;

namespace tarnwick::board::testing {
namespace {

using nlohmann::json;

// tarnwick-board as a child process with its standard output and error captured.
class Child {
 public:
  // `args` leaves out the program's name, which is put in front below. A pipe or spawn that fails
  // throws, so a constructed Child has a process behind it.
  explicit Child(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, in the order they are added: the pipes' write ends become
    // descriptors 1 and 2, then the read ends, which belong to the test, are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    args.insert(args.begin(), TARNWICK_BOARD_BIN);
    // argv points into the strings of `args`, so it is built after the insert above, which moves
    // them; the pointers would dangle otherwise. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TARNWICK_BOARD_BIN, &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    // A pipe reports its end only when the last write end is closed. If the test kept these two,
    // drain() would wait for ever after the program had ended.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // wait_exit sets pid_ to -1 once it has collected the child, so no signal goes to a process
    // number the system may have given to another program. A child still running, as after a
    // failed assertion, is killed and collected.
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
    // Reads byte by byte so that nothing behind the newline is taken; it stays in the pipe for
    // all_stdout().
    while (line.find('\n') == std::string::npos) {
      pollfd fd{out_, POLLIN, 0};
      // The 20 s run anew for each byte. A program that ends before its first newline gives ""
      // too, and the part of a line read so far is dropped.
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
      // WNOHANG makes waitpid return at once while the child runs, so the deadline can be kept by
      // polling every 20 ms.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is told as shells do, 128 plus the number: SIGTERM (15) gives 143, so
        // it cannot pass for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Reads until the write end closes, which normally means until the program has ended; on a
  // running one it blocks. Tests therefore call wait_exit first.
  std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  std::string all_stdout() { return drain(out_); }
  // Reading empties the pipe: a second call after the program's end answers "", so a test that
  // searches the text several times keeps it in a variable.
  std::string all_stderr() { return drain(err_); }
  void signal(int number) { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The port of the "listening on" line, or 0 when the line is not as expected.
std::uint16_t listening_port(Child& child, const std::string& scheme = "http") {
  const std::string line = child.first_line();
  const std::string prefix = "listening on " + scheme + "://127.0.0.1:";
  const std::string digits = line.substr(std::min(prefix.size(), line.size()));
  // Two characters are the least that can hold a digit and the newline. With these checks passed,
  // stoi finds at least one digit and stops at the newline.
  if (!line.starts_with(prefix) || digits.size() < 2 || !digits.ends_with("\n") ||
      digits.find_first_not_of("0123456789\n") != std::string::npos) {
    ADD_FAILURE() << "unexpected first line: " << line;
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoi(digits));
}

void test_write(const std::string& path, const std::string& text) {
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the next step looks at it. A file already there is cut to nothing first.
  std::ofstream(path, std::ios::binary) << text;
}

using test::TempDir;

TEST(BoardProgram, HelpListsEveryFlagWithItsDefault) {
  Child child({"--help"});
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
  const std::string help = child.all_stdout();
  // The word for the value is part of the text looked for, so a renamed placeholder fails here as
  // a missing flag does.
  for (const char* flag : {"--listen HOST:PORT",      "--db PATH",
                           "--tls-cert FILE",         "--tls-key FILE",
                           "--allow-origin ORIGIN",   "--trust-forwarded-for",
                           "--max-body BYTES",        "--max-files N",
                           "--invite-ttl SECONDS",    "--view-token-ttl SECONDS",
                           "--peer-window SECONDS",   "--join-failures-per-address N",
                           "--join-failures-total N", "--projects-per-address N",
                           "--idle-timeout SECONDS",  "--header-timeout SECONDS",
                           "--body-timeout SECONDS",  "--forwarded-hops N",
                           "--max-streams N",         "--max-project-streams N"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
  // These are looked for anywhere in the help and are not tied to a flag, so "[60]" passes
  // wherever it stands.
  for (const char* fallback : {"[127.0.0.1:8787]", "[4194304]", "[10000]", "[604800]", "[3600]",
                               "[60]", "[20]", "[1000]", "[30]"}) {
    EXPECT_NE(help.find(fallback), std::string::npos) << fallback;
  }
}

TEST(BoardProgram, BadArgumentsStopWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "unknown argument: --frobnicate"},
      {{"--listen", "nowhere"}, "bad value for --listen"},
      {{"--threads", "-1"}, "bad value for --threads"},
      {{"--tls-cert", "only-a-cert.pem"}, "--tls-cert and --tls-key go together"},
      {{"--allow-origin", "*"}, "bad value for --allow-origin"},
      // A second --db (say, one in the service's OPTIONS) must not silently win.
      {{"--db", "a.db", "--db=postgresql:///board"}, "--db is given twice"},
      {{"--trust-forwarded-for", "--trust-forwarded-for"}, "--trust-forwarded-for is given twice"},
      {{"--db", "a.db", "--db-password-file", "pw"}, "--db-password-file is for a PostgreSQL"},
      {{"--forwarded-hops", "2"}, "--forwarded-hops goes with --trust-forwarded-for"},
      {{"--trust-forwarded-for", "--forwarded-hops", "17"}, "bad value for --forwarded-hops"},
  };
  for (const Case& c : cases) {
    Child child(c.args);
    // Status 2 is for a command line that is refused; failures met later, such as an unusable
    // password file, end with 1. A board that took the arguments and went on to serve would give
    // -1 here.
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 2) << c.args[0];
    const std::string err = child.all_stderr();
    EXPECT_NE(err.find(std::string("tarnwick-board: ") + c.message), std::string::npos) << err;
  }
  // Origins add up instead.
  TempDir dir;
  // Declared after `dir`, so it is destroyed first: the program is killed before the folder's
  // destructor runs.
  Child origins({"--listen", "127.0.0.1:0", "--db", dir.file("board.db"), "--allow-origin",
                 "https://a.example", "--allow-origin", "https://b.example"});
  EXPECT_NE(listening_port(origins), 0);
}

TEST(BoardProgram, DatabasePasswordComesFromAPrivateFileOrTheCredential) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir.file(name);
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    // The mode is set afterwards because the one fopen creates with is cut by the umask; chmod is
    // not, so 0644 is 0644 wherever the test runs.
    chmod(path.c_str(), mode);
    return path;
  };
  std::filesystem::create_directory(dir.file("creds"));
  // The credential is a folder, and the password is the file db-password in it.
  write("creds/db-password", "from-credential\n", 0400);
  // An empty credentials folder is no error and gives an empty password, unlike a file that was
  // named and is missing.
  std::filesystem::create_directory(dir.file("no-creds"));
  struct Case {
    std::string file;
    std::string credentials;  // "" for none
    std::string password;     // or a part of the error
    bool ok;
  };
  // The rows are evaluated from top to bottom, so the last one can use the "private" file written
  // by the first. It shows that a named file goes before the credential. The first two show that
  // one line end, "\n" or "\r\n", is not part of the password.
  const Case cases[] = {
      {write("private", "s3cr3t\n", 0600), "", "s3cr3t", true},
      {write("crlf", "s3cr3t\r\n", 0400), "", "s3cr3t", true},
      {write("world", "s3cr3t\n", 0644), "", "other users may read it (mode 0644)", false},
      {write("group", "s3cr3t\n", 0640), "", "other users may read it (mode 0640)", false},
      {write("empty", "\n", 0600), "", "is empty", false},
      {write("two-lines", "a\nb\n", 0600), "", "holds more than one line", false},
      {dir.file("missing"), "", "cannot read the database password", false},
      {"", dir.file("creds"), "from-credential", true},
      {"", dir.file("no-creds"), "", true},
      {"", "", "", true},
      {dir.file("private"), dir.file("creds"), "s3cr3t", true},
  };
  for (const Case& c : cases) {
    auto password =
        read_db_password(c.file, c.credentials.empty() ? nullptr : c.credentials.c_str());
    // Fatal, because below a result is asked for its value or its failure according to c.ok.
    ASSERT_EQ(password.ok(), c.ok) << c.file;
    if (c.ok) {
      EXPECT_EQ(password.value(), c.password) << c.file;
    } else {
      EXPECT_NE(password.failure().message.find(c.password), std::string::npos)
          << password.failure().message;
      // Some refused files hold this password, so a message that quoted the contents would be
      // caught.
      EXPECT_EQ(password.failure().message.find("s3cr3t"), std::string::npos);
    }
  }

  // The program refuses to start with a readable file, or a pipe (whose reading used to wait
  // for a writer, silently), before it reaches the database.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> refused[] = {
      {dir.file("world"), "chmod 600"},
      {dir.file("fifo"), dir.file("fifo") + ": it is not a regular file"},
  };
  for (const auto& [file, why] : refused) {
    // A database that cannot be opened ends with status 1 too, so the status alone would not tell
    // which step failed; the text checked below does.
    Child child({"--listen", "127.0.0.1:0", "--db", "postgresql://u@127.0.0.1:1/board",
                 "--db-password-file", file});
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 1) << file;
    EXPECT_NE(child.all_stderr().find(why), std::string::npos) << file;
  }
}

TEST(BoardProgram, ServesLogsWithoutSecretsAndStopsCleanlyOnSigterm) {
  TempDir dir;
  Child child({"--listen", "127.0.0.1:0", "--db", dir.file("board.db")});
  // Waiting for the listening line makes sure the requests below find an open port.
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
  // Fatal, since the token is turned into a string below and that throws when it is absent.
  ASSERT_TRUE(bo.contains("token"));
  post("/report",
       {{"branch", "main"},
        {"files", {"secret-plan.txt"}},
        {"repo", "github.com/q/r"},
        {"user", "bo"}},
       bo["token"]);
  // This goes in the query string, which the log must leave out: the request for "/?join=..." is
  // expected as "GET / 200 ".
  const std::string payload = "eyJ0IjoidG9rZW4ifQ==";
  EXPECT_EQ(http_request(port, http::verb::get, "/?join=" + payload).status, 200u);
  EXPECT_EQ(
      http_request(port, http::verb::get, "/tarnwick?user=ana&repo=github.com%2Fq%2Fr",
                   std::nullopt, {{"Authorization", "Bearer " + owner["token"].get<std::string>()}})
          .json["peers"][0]["files"][0],
      "secret-plan.txt");

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
  // Read after the exit, so that lines written during the shutdown are included.
  const std::string log = child.all_stderr();
  // The space at the end pins the whole status and shows that more follows it on the line. The
  // paths stand without their queries, as in "GET /tarnwick 200 ".
  for (const char* expected : {"POST /projects 200 ", "POST /join 200 ", "POST /report 200 ",
                               "GET / 200 ", "GET /tarnwick 200 "}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // The repository's host is among them because it came in request bodies and in a query, none of
  // which belong in the log.
  for (const std::string& secret :
       {owner["token"].get<std::string>(), bo["token"].get<std::string>(),
        owner["code"].get<std::string>(), payload, std::string("github.com")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }

  // The report was written out on the way down and is back after a restart.
  Child again({"--listen", "127.0.0.1:0", "--db", dir.file("board.db")});
  const std::uint16_t again_port = listening_port(again);
  ASSERT_NE(again_port, 0);
  // The token handed out before the restart is used again, so this also shows that the membership
  // was stored.
  Answer peers = http_request(again_port, http::verb::get,
                              "/tarnwick?user=ana&repo=github.com%2Fq%2Fr", std::nullopt,
                              {{"Authorization", "Bearer " + owner["token"].get<std::string>()}});
  EXPECT_EQ(peers.json["peers"][0]["files"][0], "secret-plan.txt");
  // SIGINT this time, so both signals are shown to end with status 0.
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(std::chrono::seconds(20)), 0);
}

TEST(BoardProgram, VersionAndPlainHttpWarning) {
  Child version({"--version"});
  EXPECT_EQ(version.wait_exit(std::chrono::seconds(20)), 0);
  // Compares the whole output, so an extra line or banner fails.
  EXPECT_EQ(version.all_stdout(), std::string("tarnwick-board ") + TARNWICK_VERSION + "\n");

  TempDir dir;
  struct Case {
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
    // The cases share one database file; each program has been waited for before the next opens
    // it.
    std::vector<std::string> args = {"--db", dir.file("board.db")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Child child(args);
    // The line shows the program is up. A SIGTERM sent before it handles signals would kill it and
    // give 143 instead of 0. listening_port would not do here, as it accepts no host but
    // 127.0.0.1.
    ASSERT_FALSE(child.first_line().empty()) << c.extra[1];
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
    const std::string log = child.all_stderr();
    // Compares both ways: a missing warning fails, and so does one that is not due.
    EXPECT_EQ(log.find("without TLS") != std::string::npos, c.warns) << c.extra[1] << "\n" << log;
  }
}

// The same hosts the app and the page count as this computer; --listen takes IPv6 addresses
// without their brackets.
TEST(BoardProgram, PlainHttpWarningSparesExactlyTheLoopbackHosts) {
  std::ifstream file(TARNWICK_LOOPBACK_CASES);
  const json table = json::parse(file);
  for (const json& c : table["cases"]) {
    std::string host = c[0];
    // Drops the first and last character: "[::1]" has 5, so substr(1, 3) gives "::1".
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    Options options;
    options.host = host;
    // The second value of a case says whether the host is loopback; a warning is expected exactly
    // when it is false.
    EXPECT_EQ(plain_http_warning(options).has_value(), !c[1].get<bool>()) << host;
  }
}

TEST(BoardProgram, BackupCopiesALiveDatabase) {
  TempDir dir;
  // The writer below asks for up to 2000 projects from one address, so the per-address limit must
  // not stop it.
  Child board(
      {"--listen", "127.0.0.1:0", "--db", dir.file("board.db"), "--projects-per-address", "0"});
  const std::uint16_t port = listening_port(board);
  ASSERT_NE(port, 0);
  namespace http = boost::beast::http;

  // Projects keep being created while the copies are taken.
  std::atomic<bool> stop{false};
  // Raised by the writer thread and read by this one, hence atomic, as is `stop`.
  std::atomic<int> created{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      const json body = {{"repo", "github.com/q/r" + std::to_string(i)}, {"user", "ana"}};
      if (http_request(port, http::verb::post, "/projects", body.dump(),
                       {{"Content-Type", "application/json"}})
              .status == 200) {
        // Counts a project once its answer has arrived, which is a little after the board has
        // stored it.
        ++created;
      }
    }
  });
  // Gives the writer up to 2000 * 5 ms = 10 s to make 20 projects, so that the first copy has
  // content. If it falls short, the check on counted.front() reports it.
  for (int i = 0; i < 2000 && created < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<int> counted;
  for (int round = 0; round < 3; ++round) {
    const std::string copy = dir.file("copy" + std::to_string(round) + ".db");
    Child backup({"backup", "--db", dir.file("board.db"), "--to", copy});
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(30)), 0) << backup.all_stderr();
    sqlite3* db = nullptr;
    // Read-only, so that looking at the copy can neither change it nor create a missing one.
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Answers the first column of the first row as text, or "" when the query fails. A failed
    // count thus differs from "0", and stoi throws on it instead of passing it on.
    auto single = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      std::string value;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      // Finalizing a null statement does nothing, so a failed prepare needs no branch of its own.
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
  // The count is compared after the join because a copy may hold a project whose answer was still
  // on its way: with 57 stored and 56 counted, an earlier look would fail.
  writer.join();
  EXPECT_GE(counted.front(), 20);
  EXPECT_LE(counted.back(), created.load());

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case failures[] = {
      {{"backup", "--db", dir.file("missing.db"), "--to", dir.file("x.db")}, 1},
      {{"backup", "--db", dir.file("board.db")}, 2},
      {{"backup", "--frobnicate"}, 2},
      {{"backup", "--db", dir.file("board.db"), "--to", dir.file("no/such/dir.db")}, 1},
      // A PostgreSQL address used to get SQLite's "unable to open database file".
      {{"backup", "--db", "postgresql:///tarnwick", "--to", dir.file("pg.db")}, 2},
  };
  for (const Case& c : failures) {
    Child backup(c.args);
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(20)), c.status) << c.args.back();
    const std::string err = backup.all_stderr();
    EXPECT_NE(err.find("tarnwick-board backup: "), std::string::npos);
    // The size is tested first because {"backup", "--frobnicate"} has no third argument. The
    // refusal of a PostgreSQL address must name the tool to use instead.
    if (c.args.size() > 2 && c.args[2].starts_with("postgresql:")) {
      EXPECT_NE(err.find("pg_dump"), std::string::npos);
    }
  }
  // SQLite creates a missing file when it is opened in the usual way; a backup of a mistyped name
  // must not leave an empty database there.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));

  // Targets that are not a new name or a regular file, or are (or could be) the database's own
  // files, are refused and left as they were; the live -wal file once was replaced, and the
  // board's next start found no tables.
  namespace fs = std::filesystem;
  fs::create_directory(dir.file("adir"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.file("other"));
  // A second name for the same file, so comparing paths as text would not find out that it is the
  // database.
  fs::create_hard_link(dir.file("board.db"), dir.file("other/same.db"));
  // The link leads to a regular file that would be accepted under its own name, so the refusal is
  // about the link.
  fs::create_symlink(dir.file("copy0.db"), dir.file("link.db"));
  // The board is still running and has its log beside the database. Without that file the -wal row
  // below would not concern a live one.
  ASSERT_TRUE(fs::exists(dir.file("board.db-wal")));
  // The -journal row names a file that does not exist, by a detour through adir: the database's
  // own names are refused even when nothing is there yet, and however the path is written.
  const std::pair<std::string, std::string> refused[] = {
      {"/dev/null", "/dev/null is not a regular file"},
      {dir.file("fifo"), "is not a regular file"},
      {dir.file("adir"), "adir is a folder; give --to the path of a file, such as "},
      {dir.file("board.db"), "is the database itself"},
      {dir.file("other/same.db"), "is the database itself"},
      {dir.file("board.db-wal"), "is one of the database's own files"},
      {dir.file("board.db-shm"), "is one of the database's own files"},
      {dir.file("adir/../board.db-journal"), "is one of the database's own files"},
      {dir.file("link.db"), "is a symbolic link"},
  };
  for (const auto& [to, why] : refused) {
    Child backup({"backup", "--db", dir.file("board.db"), "--to", to});
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(20)), 1) << to;
    EXPECT_NE(backup.all_stderr().find(why), std::string::npos) << backup.all_stderr();
  }
  EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.db")));
  EXPECT_FALSE(fs::exists(dir.file("board.db-journal")));
  // The folder must have stayed empty: a copy or temporary file put inside it is reported by its
  // path.
  for (const auto& entry : fs::directory_iterator(dir.file("adir"))) ADD_FAILURE() << entry.path();
  // The usual names beside the database are the operator's to choose.
  for (const char* name : {"board.db.bak", "board.db.2024-01-01"}) {
    // These begin with the database's name and are still allowed, so the refusal above must not be
    // a plain prefix match.
    Child backup({"backup", "--db", dir.file("board.db"), "--to", dir.file(name)});
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(30)), 0) << backup.all_stderr();
  }

  // The copy holds every token digest: readable by its owner alone, also where an older,
  // readable copy stood.
  const mode_t old_mask = umask(022);
  const std::string kept = dir.file("other/kept.db");
  test_write(kept, "an older copy");
  // Spelled out as 0644, so the old copy is readable by others before it is replaced.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  for (const std::string& to : {kept, dir.file("other/new.db")}) {
    Child backup({"backup", "--db", dir.file("board.db"), "--to", to});
    EXPECT_EQ(backup.wait_exit(std::chrono::seconds(30)), 0) << backup.all_stderr();
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << to;
  }
  umask(old_mask);
  // The same board has run through all the attempts above, including those aimed at its own files,
  // and must still stop with 0.
  board.signal(SIGTERM);
  EXPECT_EQ(board.wait_exit(std::chrono::seconds(20)), 0);
}

// Copying the backup back left the board's -wal beside it, which SQLite replayed over the
// restored file: a one-project backup came back with six projects.
TEST(BoardProgram, RestorePutsABackupBackWithoutTheOldWriteAheadLog) {
  TempDir dir;
  const std::string db = dir.file("board.db");
  const std::string copy = dir.file("copy.db");
  namespace http = boost::beast::http;
  auto projects = [](const std::string& path) {
    sqlite3* handle = nullptr;
    // Stays -1 when the file cannot be opened or has no such table, so a failure is not taken for
    // a board without projects.
    int count = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open(path.c_str(), &handle) == SQLITE_OK &&
        sqlite3_prepare_v2(handle, "SELECT count(*) FROM projects", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    // SQLite gives out a handle even when opening fails, so it is closed on every path.
    sqlite3_close(handle);
    return count;
  };
  {
    Child board({"--listen", "127.0.0.1:0", "--db", db});
    const std::uint16_t port = listening_port(board);
    ASSERT_NE(port, 0);
    auto share = [&](int n) {
      const json body = {{"repo", "github.com/q/r" + std::to_string(n)}, {"user", "ana"}};
      EXPECT_EQ(http_request(port, http::verb::post, "/projects", body.dump(),
                             {{"Content-Type", "application/json"}})
                    .status,
                200u);
    };
    // One project goes into the backup and five more follow it, so the live database holds six and
    // the copy one. The count after the restore tells which of them won.
    share(0);
    Child backup({"backup", "--db", db, "--to", copy});
    ASSERT_EQ(backup.wait_exit(std::chrono::seconds(30)), 0) << backup.all_stderr();
    for (int n = 1; n <= 5; ++n) share(n);
    // The board still has the database open here, so the restore must refuse and touch nothing.
    Child live({"restore", "--from", copy, "--db", db});
    EXPECT_EQ(live.wait_exit(std::chrono::seconds(20)), 1);
    EXPECT_NE(live.all_stderr().find("a running board has " + db + " open; stop it first"),
              std::string::npos);
    // Stopped the hard way, as a crash or a killed service leaves it: the -wal stays.
    board.signal(SIGKILL);
    // Waits until the process is gone and lets go of the database. Its status, 128 + 9 = 137, does
    // not matter here.
    board.wait_exit(std::chrono::seconds(20));
  }
  // Without a leftover log the restore below would have nothing to clear away and the test would
  // prove nothing.
  ASSERT_TRUE(std::filesystem::exists(db + "-wal"));

  const mode_t old_mask = umask(022);
  Child restore({"restore", "--from", copy, "--db", db});
  EXPECT_EQ(restore.wait_exit(std::chrono::seconds(30)), 0) << restore.all_stderr();
  umask(old_mask);
  // Looked at before projects() opens the database, since opening one in write-ahead mode can make
  // these files again.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  EXPECT_EQ(projects(db), 1);
  struct stat info {};
  ASSERT_EQ(stat(db.c_str(), &info), 0);
  // st_mode also holds the file's type; the mask leaves the nine permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(projects(copy), 1);  // the backup stays as it was

  // SQLite takes an empty file for a valid empty database, so opening it without an error is not
  // enough to accept it as a backup.
  test_write(dir.file("not-a-board.db"), "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case failures[] = {
      {{"restore", "--from", dir.file("not-a-board.db"), "--db", db}, 1, "not a tarnwick-board"},
      {{"restore", "--from", dir.file("missing.db"), "--db", db}, 1, "cannot read"},
      {{"restore", "--from", copy, "--db", "postgresql:///tarnwick"}, 2, "pg_restore"},
      {{"restore", "--from", copy}, 2, "needs --from FILE and --db PATH"},
  };
  for (const Case& c : failures) {
    Child failed(c.args);
    EXPECT_EQ(failed.wait_exit(std::chrono::seconds(20)), c.status) << c.says;
    EXPECT_NE(failed.all_stderr().find(c.says), std::string::npos) << c.says;
  }
  // The refused restores must have left the database with the one project it had.
  EXPECT_EQ(projects(db), 1);
}

// The whole URI, password included, used to be printed; a key=value string used to start a
// board on a new SQLite file named after it.
TEST(BoardProgram, DatabaseErrorsNeverShowThePasswordAndKeyValueStringsMeanPostgres) {
  // Nothing is expected to listen on port 1; connect_timeout, in seconds, bounds the attempt
  // should it get no answer.
  const std::string key_value =
      "host=127.0.0.1 port=1"
      " dbname=tarnwick user=tarnwick password=SECRETKV connect_timeout=2";
  // The two fail at different points: the URI's bracket is never closed, so it cannot be parsed,
  // while the key=value string is well formed and fails on connecting.
  for (const std::string& db : {std::string("postgresql://tarnwick:SECRETURI@[::1"), key_value}) {
    Child board({"--listen", "127.0.0.1:0", "--db", db});
    EXPECT_EQ(board.wait_exit(std::chrono::seconds(30)), 1) << db;
    const std::string log = board.all_stderr();
    EXPECT_NE(log.find("cannot open the PostgreSQL database"), std::string::npos) << log;
    // Both passwords begin with this word, so one search covers the two.
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    if (db.starts_with("postgresql:")) {
      EXPECT_NE(log.find("****"), std::string::npos) << log;
    }

    // The same string as the source of a migration, where it passes through another command's
    // error messages.
    Child migrate({"migrate-db", "--from", db, "--to", "/nonexistent/x.db"});
    EXPECT_EQ(migrate.wait_exit(std::chrono::seconds(30)), 1) << db;
    EXPECT_EQ(migrate.all_stderr().find("SECRET"), std::string::npos) << migrate.all_stderr();
  }
  // A relative path: taken for a file name, the string would have made a database in the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists(key_value));
}

TEST(BoardProgram, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  // -nodes leaves the key without a passphrase, so the program can read it unattended.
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
  // The certificate is self-signed and so its own root. With verify_peer the handshake succeeds
  // only if the board presents a certificate that this file vouches for.
  tls.load_verify_file(cert);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  stream.set_verify_mode(asio::ssl::verify_peer);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  // Shared by the calls below because they use one connection: bytes read beyond one answer belong
  // to the next and must not be lost.
  beast::flat_buffer buffer;
  // Sends one request on the open TLS stream and returns its answer; a failed write or read throws
  // and ends the test.
  auto call = [&](http::verb method, const std::string& target, const std::string& token,
                  const std::string& body) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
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
  EXPECT_EQ(response[http::field::strict_transport_security], "max-age=63072000");

  // A board answer larger than a turn of writing, most of it written from the stored report.
  response = call(http::verb::post, "/projects", "", R"({"repo":"github.com/q/r","user":"ana"})");
  ASSERT_EQ(response.result_int(), 200u);
  const std::string token = nlohmann::json::parse(response.body())["token"];
  std::vector<std::string> files;
  // A name is "src/", the number and 80 x's, 85 to 88 bytes. The 4000 names make about 351 KB, or
  // 363 KB with quotes and commas.
  for (int i = 0; i < 4000; ++i) files.push_back("src/" + std::to_string(i) + std::string(80, 'x'));
  const nlohmann::json report = {
      {"branch", "main"}, {"files", files}, {"repo", "github.com/q/r"}, {"user", "ana"}};
  EXPECT_EQ(call(http::verb::post, "/report", token, report.dump()).result_int(), 200u);
  response = call(http::verb::get, "/board", token, "");
  ASSERT_EQ(response.result_int(), 200u);
  const auto board = nlohmann::json::parse(response.body());
  // dump() writes compact JSON with sorted keys, so equality means that the board's bytes have
  // this form too, with nothing lost or doubled where pieces meet.
  EXPECT_EQ(board.dump(), response.body());
  EXPECT_EQ(board["members"][0]["files"], nlohmann::json(files));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
}

// Standard output of a shell command line (our own temporary paths only).
std::string shell_output(const std::string& line) {
  std::string out;
  // The line goes through the shell, so paths in it need their quotes.
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // The command's exit status is dropped; callers judge by the text, which is "" when nothing was
  // printed.
  pclose(pipe);
  return out;
}

// A self-signed certificate and key for `name`: RSA, so that static-RSA suites could be
// negotiated if the board offered them.
void make_certificate(const std::string& cert, const std::string& key, const std::string& name) {
  // The name becomes the certificate's subject, by which the reload test tells the old one from
  // the new.
  const std::string line = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                           " -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0);
}

// What `openssl s_client` agrees with the board on: "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256",
// or "" when the handshake fails. `client` holds s_client's protocol and cipher options. The
// brief form says both as soon as the handshake is done.
std::string negotiated(std::uint16_t port, const std::string& client) {
  // The empty input ends the session after the handshake; without it s_client would wait for
  // something to send. Both output streams are joined, so the details are found on either.
  const std::string out =
      shell_output("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " " +
                   client + " </dev/null 2>&1");
  auto after = [&](const std::string& marker) {
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + marker.size();
    // When no newline follows, find gives npos; the length is then huge and substr stops at the
    // end of the text.
    return out.substr(from, out.find('\n', from) - from);
  };
  const std::string protocol = after("Protocol version: ");
  const std::string cipher = after("Ciphersuite: ");
  if (protocol.empty() || cipher.empty()) return "";
  return protocol + " " + cipher;
}

TEST(BoardProgram, TlsOffersOnlyForwardSecretAeadSuitesInTheServersOrder) {
  TempDir dir;
  make_certificate(dir.file("cert.pem"), dir.file("key.pem"), "127.0.0.1");
  Child child({"--listen", "127.0.0.1:0", "--db", dir.file("board.db"), "--tls-cert",
               dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  const std::uint16_t port = listening_port(child, "https");
  ASSERT_NE(port, 0);

  // Every TLS 1.2 suite this OpenSSL knows, offered one at a time by a client that would take
  // any of them.
  std::vector<std::string> accepted;
  std::size_t tried = 0;
  // Security level 0 makes the list include suites that the default level hides, and the weak ones
  // are what the board must turn down.
  std::string all = shell_output("openssl ciphers 'ALL:@SECLEVEL=0'");
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find_first_of(":\n", start);
    // The last name may have no separator behind it; start then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = all.size();
    const std::string suite = all.substr(start, end - start);
    start = end + 1;
    // Names with TLS_ belong to TLS 1.3 and are not chosen by -cipher. PSK and SRP suites need a
    // secret or password shared beforehand, so a plain client cannot complete them.
    if (suite.empty() || suite.starts_with("TLS_") || suite.find("PSK") != std::string::npos ||
        suite.find("SRP") != std::string::npos) {
      continue;
    }
    ++tried;
    // The client lowers its own level as well, so that it does not hold back a weak suite before
    // the board can answer.
    const std::string got = negotiated(port, "-tls1_2 -cipher '" + suite + ":@SECLEVEL=0'");
    if (!got.empty()) accepted.push_back(got);
  }
  // Guards against a list that came out empty or short, as when the openssl command fails: few
  // suites tried would say little about what is refused.
  EXPECT_GT(tried, 40u);
  // Sorted, so that the order in which openssl lists its suites does not matter.
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(accepted, (std::vector<std::string>{"TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256",
                                                "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384",
                                                "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"}));

  struct Case {
    const char* client;
    const char* expected;
  };
  // The first two rows offer the same suites in opposite orders and expect the same answer. The
  // last two expect no handshake at all, even from a client that permits everything.
  const Case cases[] = {
      // The server's preference decides, whatever order the client asks in.
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256",
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_3", "TLSv1.3 TLS_AES_256_GCM_SHA384"},
      {"-tls1_1 -cipher 'ALL:@SECLEVEL=0'", ""},
      {"-tls1 -cipher 'ALL:@SECLEVEL=0'", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(negotiated(port, c.client), c.expected) << c.client;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0);
}

TEST(BoardProgram, SighupTakesARenewedCertificateWithoutDroppingConnections) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  make_certificate(cert, key, "old.example");
  make_certificate(dir.file("new-cert.pem"), dir.file("new-key.pem"), "new.example");
  Child child({"--listen", "127.0.0.1:0", "--db", dir.file("board.db"), "--tls-cert", cert,
               "--tls-key", key});
  const std::uint16_t port = listening_port(child, "https");
  ASSERT_NE(port, 0);
  // Opens a new connection on each call and so sees the certificate the board hands out now. The
  // timeout command ends a handshake that would hang.
  auto subject = [&] {
    const std::string out =
        shell_output("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " </dev/null 2>/dev/null");
    const std::size_t at = out.find("subject=");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  // Whether `holds` comes true within 10 s.
  auto soon = [](const std::function<bool()>& holds) {
    // 200 pauses of 50 ms make the 10 s; the time `holds` itself takes comes on top.
    for (int i = 0; i < 200; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_EQ(subject(), "subject=CN = old.example");

  // A keep-alive connection made with the old certificate.
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  // No root is loaded and no verify mode set, so the self-signed certificate is accepted: this
  // connection is about staying open.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  beast::flat_buffer buffer;
  // Uses the same stream each time. Had the board dropped the connection, the write or read would
  // throw, so a 200 shows that it survived.
  auto health = [&] {
    http::request<http::empty_body> request{http::verb::get, "/healthz", 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.result_int();
  };
  EXPECT_EQ(health(), 200u);

  // Both files are in place before the signal, so the reload finds a matching pair. A rename
  // replaces each in one step, with no half-written file to read.
  std::filesystem::rename(dir.file("new-cert.pem"), cert);
  std::filesystem::rename(dir.file("new-key.pem"), key);
  child.signal(SIGHUP);
  // The signal is handled some time after kill returns, so the new subject is waited for.
  EXPECT_TRUE(soon([&] { return subject() == "subject=CN = new.example"; })) << subject();
  EXPECT_EQ(health(), 200u);

  // A broken key leaves the renewed certificate in use.
  std::filesystem::resize_file(key, 10);
  child.signal(SIGHUP);
  // A certificate that is kept gives no change to wait for, so the reload gets a fixed time before
  // the old answer is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(subject(), "subject=CN = new.example");
  EXPECT_EQ(health(), 200u);

  // A key that is missing, and a certificate that is a pipe nobody writes to: reading the pipe
  // once held up every new connection and the stop. Each is named with the reason.
  std::filesystem::remove(key);
  child.signal(SIGHUP);
  // A second SIGHUP that arrives while one is pending merges with it. The pause lets the missing
  // key be reported before the certificate is replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::remove(cert);
  // mkfifo fails when the name exists, hence the removal above. The key is still missing at this
  // reload, yet the log must name the certificate as well.
  ASSERT_EQ(mkfifo(cert.c_str(), 0600), 0);
  child.signal(SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(subject(), "subject=CN = new.example");
  EXPECT_EQ(health(), 200u);

  // The keep-alive connection is closed first: had its last answer's write not finished when
  // the stop began, the board would wait up to 5 s for the TLS close of a client that never
  // reads. A reload stuck on the pipe would hold the stop for good.
  beast::get_lowest_layer(stream).close();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(15)), 0);
  // The log covers the four reloads in turn: one that succeeded and three that kept the
  // certificate in use.
  const std::string log = child.all_stderr();
  EXPECT_NE(log.find("SIGHUP: reloaded"), std::string::npos) << log;
  EXPECT_NE(log.find("SIGHUP: keeping the certificate in use"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot read " + key + ": No such file or directory"), std::string::npos)
      << log;
  EXPECT_NE(log.find("cannot read " + cert + ": it is not a regular file"), std::string::npos)
      << log;
  // The reasons are to be given in words; this is the bare form in which an error of that category
  // would print.
  EXPECT_EQ(log.find("asio.ssl error"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwick::board::testing
