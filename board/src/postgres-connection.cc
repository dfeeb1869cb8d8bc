/*
 * Runs SQL over libpq and lends out a bounded number of database sessions. Pool::acquire hands out
 * an idle session or opens a new one, and the Lease gives it back when destroyed. Statements go
 * through Connection::run, which prepares each one once per session, or through exec; failures are
 * thrown as an Error whose Fault comes from the SQLSTATE. Results arrive as text, which the Rows
 * methods convert.
 */
#include "postgres-connection.h"

#include <charconv>

#include "percent-decode.h"

namespace tarnwick::board::pg {
namespace {

// Bounds the wait for a free place in the pool only; opening a new session afterwards takes its
// own time.
constexpr auto kAcquireWait = std::chrono::seconds(5);

// Connection exceptions (08), shutdown and start-up (57P0x), out of resources (53) and a
// read-only standby (25006): the server is away for now, not the request at fault.
Fault fault_of(std::string_view sqlstate, bool broken) {
  if (broken || sqlstate.starts_with("08") || sqlstate.starts_with("57P") ||
      sqlstate.starts_with("53") || sqlstate == "25006") {
    return Fault::unavailable;
  }
  // A NUL or a byte sequence the database's encoding cannot hold came from a client.
  if (sqlstate == "22021" || sqlstate == "22P05") return Fault::bad_request;
  // Everything else, including 57014, a statement cancelled at its timeout, which does not begin
  // with "57P".
  return Fault::internal;
}

// libpq ends its messages with a newline and may put more inside: "a\nb\n" becomes "a b".
std::string one_line(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

// PQcmdTuples gives empty text for a command without a count; from_chars then leaves the 0 in
// place.
std::int64_t Rows::affected() const {
  const char* count = PQcmdTuples(result_.get());
  std::int64_t value = 0;
  std::from_chars(count, count + std::char_traits<char>::length(count), value);
  return value;
}

std::string Rows::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

// NULL and text that is no number both read as 0; call null() first where the difference matters.
std::int64_t Rows::integer(int row, int column) const {
  if (null(row, column)) return 0;
  const std::string value = text(row, column);
  std::int64_t out = 0;
  std::from_chars(value.data(), value.data() + value.size(), out);
  return out;
}

// Decodes the server's hex form of bytea: "\x4869" gives 4*16+8 = 72 and 6*16+9 = 105, "Hi". Text
// without the prefix gives an empty string.
std::string Rows::bytes(int row, int column) const {
  const std::string value = text(row, column);
  std::string out;
  if (!value.starts_with("\\x")) return out;
  out.reserve((value.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < value.size(); i += 2) {
    out.push_back(static_cast<char>(hex_digit(value[i]) * 16 + hex_digit(value[i + 1])));
  }
  return out;
}

// Always throws. Without a result, or without a primary message in it, the connection's own
// message is used.
void Connection::raise(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state ? state : "";
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = one_line(primary ? primary : PQerrorMessage(conn_));
  throw Error{fault_of(sqlstate, broken()), message, sqlstate};
}

Rows Connection::run(const char* sql, std::initializer_list<Param> params) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    // Names run s0, s1 and so on. A failed prepare adds no entry, so its name is used again. Each
    // different SQL text costs a statement, so values belong in params.
    std::string name = "s" + std::to_string(prepared_.size());
    Rows prepared(PQprepare(conn_, name.c_str(), sql, 0, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) raise(prepared.get());
    found = prepared_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& param : params) {
    // The three vectors run in step, entry 0 being $1. The pointers reach into params, and a null
    // pointer sends SQL NULL.
    values.push_back(param.is_null ? nullptr : param.value.data());
    lengths.push_back(static_cast<int>(param.value.size()));
    formats.push_back(param.binary ? 1 : 0);
  }
  // Text parameters are read up to their NUL; a value holding one would be cut short silently.
  for (const Param& param : params) {
    if (!param.binary && param.value.find('\0') != std::string::npos) {
      throw Error{Fault::bad_request, "a text holding a NUL byte cannot be stored", "22021"};
    }
  }
  // The final 0 asks for results as text, which integer() and bytes() depend on.
  Rows result(PQexecPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()),
                             values.data(), lengths.data(), formats.data(), 0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) raise(result.get());
  return result;
}

void Connection::exec(const std::string& sql) {
  Rows result(PQexec(conn_, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) raise(result.get());
}

// Rolls back unless done_ is set. The outcome is not checked, as a destructor must not throw; a
// session still inside a transaction is closed by give_back.
Transaction::~Transaction() {
  if (done_ || connection_.broken()) return;
  PQclear(PQexec(connection_.raw(), "ROLLBACK"));
}

Pool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}

std::unique_ptr<Connection> Pool::connect() const {
  // Defaults first: settings in the URI itself take precedence over them.
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "application_name",
                        "options",
                        "dbname",
                        password_.empty() ? nullptr : "password",
                        nullptr};
  // Paired with keys by index. A null key ends the list, so an empty password_ is not sent; a set
  // one comes after dbname and overrides a password in the URI.
  const char* values[] = {"3",
                          "10",
                          "3",
                          "3",
                          "tarnwick-board",
                          "-c statement_timeout=15000 -c idle_in_transaction_session_timeout=15000 "
                          "-c client_min_messages=warning",
                          uri_.c_str(),
                          password_.c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  auto connection = std::make_unique<Connection>(conn);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    throw Error{Fault::unavailable,
                "cannot connect to the database: " + one_line(conn ? PQerrorMessage(conn) : ""),
                ""};
  }
  // A session lock, held until the session closes. Shared holders do not block each other, but an
  // exclusive holder makes this wait.
  connection->run("SELECT pg_advisory_lock_shared($1)", {kBoardSessionLock});
  return connection;
}

Pool::Lease Pool::acquire() {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, kAcquireWait, [&] { return !idle_.empty() || out_ < size_; })) {
    throw Error{Fault::unavailable, "no database session free", ""};
  }
  // Takes the place before unlocking, so that threads connecting at the same time cannot open more
  // than size_ sessions.
  ++out_;
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(connection));
  }
  // Connecting can take seconds; others may lease and give back meanwhile.
  lock.unlock();
  try {
    return Lease(*this, connect());
  } catch (...) {
    lock.lock();
    // Returns the place taken above; otherwise each failed connect would shrink the pool for good.
    --out_;
    freed_.notify_one();
    throw;
  }
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  // A session that broke, or was left inside a transaction, is closed rather than reused.
  if (connection->broken() || connection->in_transaction()) connection.reset();
  std::lock_guard lock(mutex_);
  // The place is freed even when the session was closed, so a waiter can open a new one.
  --out_;
  if (connection) idle_.push_back(std::move(connection));
  freed_.notify_one();
}

bool is_uri(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

bool uri_holds_password(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  PQfreemem(error);
  // Text libpq cannot parse counts as holding no password. An empty password does not count
  // either.
  if (!options) return false;
  bool found = false;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val && *option->val) {
      found = true;
    }
  }
  PQconninfoFree(options);
  return found;
}

}  // namespace tarnwick::board::pg
