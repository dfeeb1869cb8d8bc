/*
 * Drives a throwaway server through initdb and pg_ctl shell commands and talks to it with libpq.
 * The constructor makes the folder, initialises the cluster in it and starts the server, so
 * callers of shared() find it running. Tests then take a URI from new_database() and pass it to
 * query(), which opens a new connection for each call. Data, log and socket share one folder,
 * which the destructor removes after stopping the server.
 */
#include "postgres-server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tarnwick::board::testing {
namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

}  // namespace

PostgresServer& PostgresServer::shared() {
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-pg-XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
  // initdb refuses to run as root. The new folder is open to its creator alone, so it changes
  // hands before the first command.
  as_nobody_ = geteuid() == 0;
  if (as_nobody_) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + dir_.string() + " to nobody");
    }
  }
  run(kBin + "initdb -D '" + (dir_ / "data").string() +
      "' -A trust -U postgres -E UTF8 --no-sync --no-instructions >/dev/null");
  start();
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PostgresServer::run(const std::string& command) {
  const std::string line = (as_nobody_ ? "runuser -u nobody -- " : "") + command;
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

void PostgresServer::start() {
  // With -w, pg_ctl returns once the server accepts connections, so a query may follow at once.
  run(kBin + "pg_ctl -D '" + (dir_ / "data").string() + "' -l '" + (dir_ / "log").string() +
      "' -w -o \"-k '" + dir_.string() +
      "' -c listen_addresses='' -c fsync=off -c max_connections=300\" start >/dev/null");
}

void PostgresServer::stop() {
  // Bypasses run(), whose exception would end the program when thrown from the destructor. Fast
  // mode disconnects open sessions instead of waiting for them.
  const std::string line = (as_nobody_ ? "runuser -u nobody -- " : "") + kBin + "pg_ctl -D '" +
                           (dir_ / "data").string() + "' -m fast -w stop >/dev/null 2>&1";
  (void)std::system(line.c_str());
}

std::string PostgresServer::new_database() {
  const std::string name = "board" + std::to_string(++databases_);
  const std::string base = "postgresql://postgres@/";
  const std::string params = "?host=" + dir_.string();
  query(base + "postgres" + params, "CREATE DATABASE " + name);
  return base + name + params;
}

std::string PostgresServer::query(const std::string& uri, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
  }
  // No rows, a NULL and an empty value all come back as an empty string.
  if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0) {
    return PQgetvalue(result.get(), 0, 0);
  }
  return {};
}

}  // namespace tarnwick::board::testing
