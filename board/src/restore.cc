/*
 * Replaces a SQLite database file with a backup in steps that leave the old database file in place
 * until the copy is complete: check both paths, copy into a temporary file in the database's own
 * folder, set its owner, remove the old side files, then rename it over the database. Once the
 * temporary file exists, each failure return deletes it first. The command wrapper parses the
 * arguments and turns the outcome into exit status 0, 1 for a failed restore or 2 for wrong usage.
 */
#include "restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "backup.h"
#include "db-lock.h"
#include "postgres-conninfo.h"

namespace tarnwick::board {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: tarnwick-board restore --from FILE --db PATH\n"
    "\n"
    "Puts the copy FILE (made by tarnwick-board backup) in place of the board's SQLite\n"
    "database PATH, whose -wal, -shm and -journal files it removes. Stop the board first: a\n"
    "database a running board has open is refused. The restored file is readable by its\n"
    "owner alone (mode 0600) and keeps the owner of the file it replaces.\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "tarnwick-board restore: %s\nTry --help.\n", message.c_str());
  return 2;
}

// Gives the new file the owner of the database it replaces (or of its folder): root restores
// the service's file, and the service's user must be able to open it.
void keep_owner(const std::string& temp_path, const fs::path& db, const fs::path& folder) {
  // Without root the new file simply stays the caller's.
  if (::geteuid() != 0) return;
  struct stat owner {};
  if (::stat(db.c_str(), &owner) != 0 && ::stat(folder.c_str(), &owner) != 0) return;
  if (::chown(temp_path.c_str(), owner.st_uid, owner.st_gid) != 0) {
    std::fprintf(stderr, "tarnwick-board restore: warning: cannot give %s to user %u: %s\n",
                 db.c_str(), static_cast<unsigned>(owner.st_uid), std::strerror(errno));
  }
}

}  // namespace

Done restore_database(const std::string& from_path, const std::string& given_path) {
  // The packaged service's folder is a symbolic link to its private one; the copy is written
  // beside the real file (SQLite follows no link to the file it writes).
  const fs::path given(given_path);
  std::error_code ec;
  // A bare name such as board.db has no parent path, so "." stands in for the empty path, which
  // canonical() would reject.
  const fs::path folder =
      fs::canonical(given.has_parent_path() ? given.parent_path() : fs::path("."), ec);
  if (ec)
    return fail(Fault::bad_request,
                "cannot find the folder of " + given_path + ": " + ec.message());
  const fs::path db = folder / given.filename();
  const std::string db_path = db.string();
  struct stat from {};
  if (::stat(from_path.c_str(), &from) != 0) {
    return fail(Fault::bad_request, "cannot read " + from_path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(from.st_mode)) {
    return fail(Fault::bad_request, from_path + " is not a regular file");
  }
  // lstat() looks at the name itself, so a symbolic link at the database's name is refused rather
  // than replaced by the rename. A missing database is fine: these checks are skipped and the copy
  // becomes a new file.
  if (struct stat target{}; ::lstat(db_path.c_str(), &target) == 0) {
    if (!S_ISREG(target.st_mode)) {
      return fail(Fault::bad_request, db_path + " is not a regular file");
    }
    // Device and inode together identify a file, so hard links and different spellings of one path
    // are caught too.
    if (target.st_dev == from.st_dev && target.st_ino == from.st_ino) {
      return fail(Fault::bad_request, "--from and --db are the same file");
    }
  }
  if (DbFileLock::in_use(db_path)) {
    return fail(Fault::bad_request, "a running board has " + db_path +
                                        " open; stop it first (sudo systemctl stop "
                                        "tarnwick-board)");
  }
  // The same folder means the same file system, which rename() needs to swap the file in one step.
  // mkostemp() fills in the X's in place and creates the file with mode 0600.
  std::string temp_path = db_path + ".restore-XXXXXX";
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(Fault::bad_request,
                "cannot write in the folder " + folder.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  // A whole, checked copy: the backup itself stays as it is.
  if (Done copied = copy_sqlite(from_path, temp_path); !copied) {
    fs::remove(temp_path, ec);
    return copied;
  }
  keep_owner(temp_path, db, folder);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    // A missing file is no error to remove(), so ec is set when an existing one could not be
    // deleted.
    fs::remove(db_path + suffix, ec);
    if (ec) {
      fs::remove(temp_path, ec);
      return fail(Fault::bad_request, "cannot remove " + db_path + suffix + ": " + ec.message());
    }
  }
  fs::rename(temp_path, db_path, ec);
  if (ec) {
    fs::remove(temp_path, ec);
    return fail(Fault::bad_request, "cannot write " + db_path + ": " + ec.message());
  }
  sync_folder(folder.string());
  return done();
}

int run_restore_command(int argc, const char* const* argv) {
  std::string from;
  std::string db;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Points at the option's own variable, so both options share the value check below; a repeated
    // option overwrites the earlier value.
    std::string* target = arg == "--from" ? &from : arg == "--db" ? &db : nullptr;
    if (!target) return usage_error("unknown argument: " + std::string(arg));
    if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
      return usage_error(std::string(arg) + " needs a value");
    }
    *target = argv[++i];
  }
  if (from.empty() || db.empty()) return usage_error("needs --from FILE and --db PATH");
  // Checked before any file is touched, since a PostgreSQL connection string would otherwise be
  // taken as a file path.
  if (pg::is_postgres(db)) {
    return usage_error(
        "--db names a PostgreSQL database; this command restores a SQLite file. Restore "
        "PostgreSQL with its own tools, e.g. pg_restore");
  }
  if (Done restored = restore_database(from, db); !restored) {
    std::fprintf(stderr, "tarnwick-board restore: %s\n", restored.failure().message.c_str());
    return 1;
  }
  std::printf("restored %s from %s\n", db.c_str(), from.c_str());
  return 0;
}

}  // namespace tarnwick::board
