#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "outcome.h"

namespace tarnwick::board::pg {

// A failed database call, inside the PostgreSQL store only; its public methods turn it into a
// Failure. `fault` is unavailable when the server cannot be reached.
struct Error {
  Fault fault = Fault::internal;
  std::string message;
  std::string sqlstate;
};

// One parameter: text, a raw byte string (bytea), or NULL.
struct Param {
  Param(std::string_view text) : value(text) {}    // NOLINT(google-explicit-constructor)
  Param(const std::string& text) : value(text) {}  // NOLINT(google-explicit-constructor)
  Param(const char* text) : value(text) {}         // NOLINT(google-explicit-constructor)
  Param(std::int64_t number) : value(std::to_string(number)) {}  // NOLINT
  static Param bytes(std::string_view raw) {
    Param p(raw);
    p.binary = true;
    return p;
  }
  static Param null() {
    Param p("");
    p.is_null = true;
    return p;
  }
  std::string value;
  bool binary = false;
  bool is_null = false;
};

// The rows a statement answered (none for most writes), with how many it changed.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, &PQclear) {}
  const PGresult* get() const { return result_.get(); }
  int count() const { return PQntuples(result_.get()); }
  std::int64_t affected() const;
  bool null(int row, int column) const { return PQgetisnull(result_.get(), row, column); }
  std::string text(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  // A bytea column read back in text form (\x...) as its raw bytes.
  std::string bytes(int row, int column) const;

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

// One session. Statements are prepared once per session and reused.
class Connection {
 public:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Throws Error. `sql` must be a string literal: it keys the prepared statement.
  Rows run(const char* sql, std::initializer_list<Param> params = {});
  // Several statements without parameters (migrations, BEGIN, COMMIT).
  void exec(const std::string& sql);
  bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }
  bool in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
  PGconn* raw() { return conn_; }

 private:
  [[noreturn]] void raise(const PGresult* result);

  PGconn* conn_;
  std::unordered_map<const char*, std::string> prepared_;
};

// BEGIN ... COMMIT; rolls back when left without commit().
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {
    connection_.exec("BEGIN");
  }
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    connection_.exec("COMMIT");
    done_ = true;
  }

 private:
  Connection& connection_;
  bool done_ = false;
};

// Up to `size` sessions to one database, opened on demand and replaced when they break, so the
// store recovers by itself once the server is back.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> connection)
        : pool_(&pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // A non-empty `password` overrides the URI's and libpq's environment.
  Pool(std::string uri, std::size_t size, std::string password = {})
      : uri_(std::move(uri)), password_(std::move(password)), size_(size) {}

  // A session, waiting a few seconds at most for a free one; throws Error (unavailable).
  Lease acquire();
  std::size_t size() const { return size_; }
  // A new session outside the pool, for migrations and listening; throws Error.
  std::unique_ptr<Connection> connect() const;

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const std::string uri_;
  const std::string password_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t out_ = 0;  // sessions leased or being opened
};

// Every session of a board holds this advisory lock, shared, for its whole life: migrate-db
// tells a running board by it, whatever application_name its connection string sets.
inline constexpr std::int64_t kBoardSessionLock = 0x7461726e77636bLL;

// True when a postgresql:// (or postgres://) URI is meant rather than a file path.
bool is_uri(std::string_view db);

// True when the URI itself holds a password (visible to anyone who can list processes).
bool uri_holds_password(const std::string& uri);

}  // namespace tarnwick::board::pg
