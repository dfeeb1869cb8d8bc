/*
 * Chooses the database backend from the text of `db` alone and returns it as a plain Store. The
 * password warning is a separate check that only inspects the string and opens nothing, so it does
 * not depend on the store being open.
 */
#include "store-open.h"

#include "postgres-conninfo.h"
#include "store-postgres.h"
#include "store-sqlite.h"

namespace tarnwick::board {
namespace {

// Database sessions per server; each request waiting on the database holds one.
constexpr std::size_t kPostgresSessions = 16;

}  // namespace

Outcome<std::unique_ptr<Store>> open_store(const std::string& db, const std::string& password) {
  if (pg::is_postgres(db)) {
    auto store = PostgresStore::open(db, kPostgresSessions, password);
    // libpq quotes a connection string it cannot read, password and all.
    if (!store)
      return fail(store.failure().fault, pg::without_password(store.failure().message, db));
    return std::unique_ptr<Store>(std::move(store).value());
  }
  // Whatever is_postgres() does not recognise is taken as a SQLite path, and `password` goes
  // unused.
  auto store = SqliteStore::open(db);
  if (!store) return store.failure();
  return std::unique_ptr<Store>(std::move(store).value());
}

std::string db_warning(const std::string& db, const std::string& flag) {
  if (pg::is_postgres(db) && pg::uri_holds_password(db)) {
    // Without a flag the advice names just libpq's own password sources; with one, the file it
    // takes comes first.
    const std::string elsewhere = flag.empty()
                                      ? "PGPASSWORD, ~/.pgpass or a service file"
                                      : "a file only you can read, given with " + flag +
                                            " (or in PGPASSWORD, ~/.pgpass or a service file)";
    return std::string("the --db ") + (pg::is_uri(db) ? "URI" : "connection string") +
           " holds a password, which anyone on this machine can read in the process list; put "
           "it in " +
           elsewhere + " instead";
  }
  // Empty means nothing to warn about, as for any SQLite path.
  return {};
}

}  // namespace tarnwick::board
