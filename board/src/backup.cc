#include "backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "postgres-conninfo.h"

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

namespace fs = std::filesystem;

// The folder a path's file is in; "." for a bare name.
fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto ca = fs::weakly_canonical(a, ec1);
  const auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// Why `to_path` must not receive the copy; empty when it may. A copy replaces only a regular
// file or takes a new name, and never lands where SQLite looks for the database's own files
// (the database, its -wal, -shm and -journal files, beside it). Such a target once replaced
// /dev/null as root, or the live -wal file, after which the board's next start found an empty
// database. Other names beside it (board.db.bak, board.db.2024-01-01) are the usual ones.
std::string refused_target(const std::string& db_path, const std::string& to_path) {
  const fs::path to(to_path);
  struct stat target {};
  if (::lstat(to_path.c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) {
      return to_path + " is a folder; give --to the path of a file, such as " +
             (to / fs::path(db_path).filename()).string();
    }
    if (S_ISLNK(target.st_mode)) {
      return to_path + " is a symbolic link; give --to the path of the file itself";
    }
    if (!S_ISREG(target.st_mode)) {
      return to_path + " is not a regular file (a device, pipe or socket); give --to a file";
    }
    struct stat db {};
    if (::stat(db_path.c_str(), &db) == 0 && db.st_dev == target.st_dev &&
        db.st_ino == target.st_ino) {
      return to_path + " is the database itself";
    }
  } else if (errno != ENOENT) {
    return "cannot look at " + to_path + ": " + std::strerror(errno);
  }
  std::error_code ec;
  const fs::path folder = folder_of(to);
  if (!fs::is_directory(folder, ec)) {
    return "cannot write " + to_path + ": the folder " + folder.string() + " does not exist";
  }
  // The name as given and the file it leads to: SQLite keeps its files beside the real one.
  std::vector<fs::path> dbs = {fs::path(db_path)};
  if (auto real = fs::canonical(db_path, ec); !ec) dbs.push_back(real);
  for (const fs::path& db : dbs) {
    if (!same_folder(folder_of(db), folder)) continue;
    const std::string name = db.filename().string();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (to.filename().string() == name + suffix) {
        return to_path +
               " is one of the database's own files (the database, its -wal, -shm or "
               "-journal file); choose another name";
      }
    }
  }
  return {};
}

}  // namespace

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Done copy_sqlite(const std::string& db_path, const std::string& temp_path) {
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
  // The file exists already (made private and exclusive by mkstemp); a link put in its place
  // meanwhile is not followed.
  if (target.open(temp_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW) != SQLITE_OK) {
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

Done backup_database(const std::string& db_path, const std::string& to_path) {
  if (std::string why = refused_target(db_path, to_path); !why.empty()) {
    return fail(Fault::bad_request, why);
  }
  // Created here, exclusively, readable by the owner alone: the copy holds every token digest.
  std::string temp_path = to_path + ".part-XXXXXX";
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(Fault::bad_request, "cannot write in the folder " + folder_of(to_path).string() +
                                        ": " + std::strerror(errno));
  }
  ::close(fd);
  Done copied = copy_sqlite(db_path, temp_path);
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
  sync_folder(folder_of(to_path).string());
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
          "Copies the board's SQLite database to FILE while the board may keep running.\n"
          "FILE is a new name or a regular file, which is replaced once the copy is whole;\n"
          "the copy is readable by its owner alone (mode 0600).\n",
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
  if (pg::is_postgres(db)) {
    std::fputs(
        "tarnwick-board backup: --db names a PostgreSQL database; this command copies a SQLite "
        "file. Back PostgreSQL up with its own tools, e.g. pg_dump -Fc -f tarnwick.dump "
        "DBNAME\n",
        stderr);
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
