/*
 * Runs the migrate-db command: it parses two database names, refuses to go on while a board uses
 * either, then reads the source into one BoardExport and writes that to the target. It returns 2
 * for wrong arguments, 1 for a busy or failing database and 0 after a copy or the help text. The
 * source is exported before the target's store is opened, so a failed read ends the command before
 * that store comes into play.
 */
#include "migrate-db.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "db-lock.h"
#include "postgres-connection.h"
#include "postgres-conninfo.h"
#include "store-open.h"

namespace tarnwick::board {
namespace {

constexpr const char* kUsage =
    "Usage: tarnwick-board migrate-db --from PATH_OR_URI --to PATH_OR_URI\n"
    "\n"
    "Copies a board (projects, members, token and invite digests, latest reports) from one\n"
    "database to another that holds no board yet: a SQLite file path, a postgresql:// URI\n"
    "or a libpq key=value string.\n"
    "Stop the boards using either database first: a database a running board uses is\n"
    "refused.\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "tarnwick-board migrate-db: %s\nTry --help.\n", message.c_str());
  return 2;
}

// Other boards' sessions on the database of `uri`; 0 when that cannot be learnt, which opening the
// store then tells about. A board that has just stopped may still be listed for a moment.
std::int64_t board_sessions(const std::string& uri) {
  try {
    pg::Pool pool(uri, 1);
    auto session = pool.acquire();
    std::int64_t sessions = 0;
    // At most 15 looks with 14 pauses of 200 ms, so about 2.8 seconds of sleep when a board really
    // is running. The first look that finds no session ends the wait.
    for (int look = 0; look < 15; ++look) {
      if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Sessions that hold the board's lock, or are named as the board names them.
      sessions = session
                     ->run(
                         "SELECT count(DISTINCT pid) FROM ("
                         "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND database = "
                         "(SELECT oid FROM pg_database WHERE datname = current_database()) "
                         "AND ((classid::bigint << 32) | objid::bigint) = $1 AND objsubid = 1 "
                         "UNION ALL SELECT pid FROM pg_stat_activity "
                         "WHERE datname = current_database() AND application_name = "
                         "'tarnwick-board') s WHERE pid <> pg_backend_pid()",
                         {pg::kBoardSessionLock})
                     .integer(0, 0);
      if (sessions == 0) break;
    }
    return sessions;
  } catch (const pg::Error&) {
    return 0;
  }
}

// Why `db` is in use by a running board; empty when it is not. A copy taken while a board
// writes misses what it writes meanwhile.
std::string in_use(const std::string& db) {
  // A database behind a server has no file here to test for a lock, so its sessions are counted
  // instead.
  if (pg::is_postgres(db)) {
    const std::int64_t sessions = board_sessions(db);
    if (sessions == 0) return {};
    return "a running board is connected to the database (" + std::to_string(sessions) +
           (sessions == 1 ? " session" : " sessions") + ")";
  }
  if (DbFileLock::in_use(db)) return "a running board has " + db + " open";
  return {};
}

}  // namespace

int run_migrate_db(int argc, const char* const* argv) {
  std::string from;
  std::string to;
  // argv comes unshifted, with the command's name at 1, so the options start at 2.
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Points at the string the next argument fills. A flag given twice keeps its last value.
    std::string* target = arg == "--from" ? &from : arg == "--to" ? &to : nullptr;
    if (!target) return usage_error("unknown argument: " + std::string(arg));
    if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
      return usage_error(std::string(arg) + " needs a value");
    }
    *target = argv[++i];
  }
  if (from.empty() || to.empty()) return usage_error("--from and --to are both needed");
  if (from == to) return usage_error("--from and --to name the same database");
  // Only the source has to be there already; no such demand is made of the target.
  if (!pg::is_postgres(from) && !std::filesystem::is_regular_file(from)) {
    return usage_error("--from: no database file at " + from);
  }
  for (const std::string& db : {from, to}) {
    if (std::string warning = db_warning(db); !warning.empty()) {
      std::fprintf(stderr, "tarnwick-board: warning: %s\n", warning.c_str());
    }
  }
  // Both are looked at before either store is opened, so that what this command opens itself
  // cannot be taken for a running board.
  for (const auto& [flag, db] : {std::pair{"--from", &from}, std::pair{"--to", &to}}) {
    if (std::string busy = in_use(*db); !busy.empty()) {
      std::fprintf(stderr,
                   "tarnwick-board migrate-db: %s: %s; stop it first, or the copy misses what "
                   "it writes meanwhile\n",
                   flag, busy.c_str());
      return 1;
    }
  }

  auto source = open_store(from);
  if (!source) {
    std::fprintf(stderr, "tarnwick-board migrate-db: --from: %s\n",
                 source.failure().message.c_str());
    return 1;
  }
  // Errors from either database never show a password that its connection string holds.
  const auto shown = [&](const Failure& failure) {
    // Reading and writing share this helper, so the passwords of both connection strings are taken
    // out, whichever database the message came from.
    return pg::without_password(pg::without_password(failure.message, from), to);
  };
  auto exported = source.value()->export_data();
  if (!exported) {
    std::fprintf(stderr, "tarnwick-board migrate-db: reading: %s\n",
                 shown(exported.failure()).c_str());
    return 1;
  }
  auto target = open_store(to);
  if (!target) {
    std::fprintf(stderr, "tarnwick-board migrate-db: --to: %s\n", target.failure().message.c_str());
    return 1;
  }
  if (auto imported = target.value()->import_data(exported.value()); !imported) {
    std::fprintf(stderr, "tarnwick-board migrate-db: writing: %s\n",
                 shown(imported.failure()).c_str());
    return 1;
  }
  // The counts come from what was read, and by now the import of it has succeeded.
  const BoardExport& data = exported.value();
  std::printf("copied %zu projects, %zu members, %zu tokens, %zu invites, %zu reports\n",
              data.projects.size(), data.members.size(), data.tokens.size(), data.invites.size(),
              data.reports.size());
  return 0;
}

}  // namespace tarnwick::board
