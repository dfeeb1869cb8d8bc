#include "backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace tarnwick::board {
namespace {

class Connection {
 public:
  Connection() = default;
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int open(const std::string& path, int flags) {
    return sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  sqlite3* get() const { return db_; }
  std::string error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

 private:
  sqlite3* db_ = nullptr;
};

Done copy_into(const std::string& db_path, const std::string& temp_path) {
  Connection source;
  // Read-only and never created: a wrong path must not leave an empty database behind.
  if (source.open(db_path, SQLITE_OPEN_READONLY) != SQLITE_OK) {
    return fail(Fault::bad_request, "cannot open " + db_path + ": " + source.error());
  }
  sqlite3_busy_timeout(source.get(), 5000);
  // The store's own table: anything else is not a board database.
  if (sqlite3_exec(source.get(), "SELECT 1 FROM members LIMIT 1", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail(Fault::bad_request,
                db_path + " is not a tarnwick-board database: " + source.error());
  }
  Connection target;
  if (target.open(temp_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
    return fail(Fault::bad_request, "cannot write " + temp_path + ": " + target.error());
  }
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (backup == nullptr) return fail(Fault::internal, "backup failed: " + target.error());
  // All pages in one step: one read transaction, so the copy is one moment of the database
  // while the board goes on writing (WAL readers do not block writers).
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(Fault::internal, "backup failed: " + target.error());
  return done();
}

}  // namespace

Done backup_database(const std::string& db_path, const std::string& to_path) {
  namespace fs = std::filesystem;
  const std::string temp_path = to_path + ".part-" + std::to_string(getpid());
  Done copied = copy_into(db_path, temp_path);
  std::error_code ec;
  if (!copied) {
    fs::remove(temp_path, ec);
    return copied;
  }
  fs::rename(temp_path, to_path, ec);
  if (ec) {
    fs::remove(temp_path, ec);
    return fail(Fault::bad_request, "cannot write " + to_path + ": " + ec.message());
  }
  return done();
}

int run_backup_command(int argc, const char* const* argv) {
  std::string db;
  std::string to;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(
          "Usage: tarnwick-board backup --db PATH --to FILE\n"
          "\n"
          "Copies the board's SQLite database to FILE while the board may keep running.\n",
          stdout);
      return 0;
    }
    std::string* target = arg == "--db" ? &db : arg == "--to" ? &to : nullptr;
    if (target == nullptr || i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
      std::fprintf(stderr, "tarnwick-board backup: %s %.*s\nTry --help.\n",
                   target ? "missing value for" : "unknown argument:", static_cast<int>(arg.size()),
                   arg.data());
      return 2;
    }
    *target = argv[++i];
  }
  if (db.empty() || to.empty()) {
    std::fputs("tarnwick-board backup: needs --db PATH and --to FILE\nTry --help.\n", stderr);
    return 2;
  }
  Done copied = backup_database(db, to);
  if (!copied) {
    std::fprintf(stderr, "tarnwick-board backup: %s\n", copied.failure().message.c_str());
    return 1;
  }
  std::printf("backed up %s to %s\n", db.c_str(), to.c_str());
  return 0;
}

}  // namespace tarnwick::board
