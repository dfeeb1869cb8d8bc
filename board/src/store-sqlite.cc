/*
 * Keeps a board in one SQLite file and answers token, project, member and report lookups from maps
 * in memory. Opening the store locks, migrates and loads the file; after that, changes to
 * projects, members and tokens commit to the database first and enter the maps only then, so a
 * failed write leaves memory as it was. Reports go the other way: they land in memory at once and
 * reach the file at the next flush. Collision sightings also gather in memory, until a flush or a
 * call that reads or prunes episodes writes them. db_mutex_ serialises use of the connection and
 * cache_mutex_ guards the maps; where both are held, db_mutex_ is taken first.
 */
#include "store-sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "collision-history.h"
#include "embedded-files.h"
#include "json-text.h"
#include "member-names.h"
#include "rate-limiter.h"
#include "store-columns.h"

namespace tarnwick::board {
namespace {

// SQLite failures travel as this exception inside this file only; every public method turns
// it into a Failure.
struct SqlError {
  std::string message;
};

// sqlite3_errmsg describes the connection's latest failed call, so this must run before anything
// else uses that connection.
[[noreturn]] void throw_sql(sqlite3* db, std::string_view what) {
  throw SqlError{std::string(what) + ": " + sqlite3_errmsg(db)};
}

void exec(sqlite3* db, const char* sql) {
  // SQLite allocates the message, so its text is copied out and the original freed before the
  // throw leaves the function.
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw SqlError{text};
  }
}

// Owns one prepared statement for the length of a scope. The bind calls return the object so that
// they chain into run(); parameters count from 1 and columns from 0, as in SQLite's own interface.
// A parameter that is never bound is NULL.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed along, so the view needs no terminating zero. When preparing fails
    // stmt_ stays null, and the throw leaves nothing to finalize even though the destructor will
    // not run.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      throw_sql(db, "prepare");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's string may be gone
    // before the statement runs.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& blob(int index, std::string_view value) {
    check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& integer(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
  }

  // True while a row is available.
  bool step() {
    // Any result other than a row or the end becomes a SqlError, including a lock that another
    // process still holds once the busy timeout is over.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sql(db_, "step");
  }
  void run() {
    // Steps to the end so that the statement completes; rows it may return are dropped.
    while (step()) {
    }
  }
  void reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset alone keeps the old bindings. Clearing them matters where a loop binds a
    // column only for some rows: without it, the value of an earlier row would be stored again in
    // a row that has none.
    sqlite3_clear_bindings(stmt_);
  }

  std::string column_text(int index) const {
    // Reading through the blob call with its length serves text columns and binary hashes alike
    // and keeps zero bytes. NULL and a zero-length value both come back as an empty string, so
    // callers that must tell them apart ask column_null first.
    const auto* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (!data) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
  }
  std::int64_t column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
  bool column_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw_sql(db_, "bind");
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE so that concurrent writers queue on the lock instead of failing at commit.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Runs when a scope is left by an early return or an exception before commit(). The result is
    // ignored, because a destructor must not throw.
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    exec(db_, "COMMIT");
    // Set only once COMMIT has succeeded, so a commit that fails is still rolled back by the
    // destructor.
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

Failure internal(const SqlError& error) {
  return fail(Fault::internal, "database: " + error.message);
}

// Binds a report's columns after the member's: repo, branch, files, seen, then lines, reference
// and unpushed, each NULL when the report did not carry it.
void bind_report(Statement& statement, const Report& report) {
  // Parameter 1, the member's rowid, is left to the caller. Statements passed here must list their
  // columns in this same order.
  statement.text(2, report.repo)
      .text(3, report.branch)
      .text(4, report.files_json)
      .integer(5, report.seen_ms);
  // An empty string means the report did not carry the field. Its parameter then stays unbound and
  // is stored as NULL, which relies on the caller having reset the statement since the last row;
  // load() turns the NULL back into an empty string.
  if (!report.lines_json.empty()) statement.text(6, report.lines_json);
  if (!report.reference.empty()) statement.text(7, report.reference);
  if (!report.unpushed_json.empty()) statement.text(8, report.unpushed_json);
}

}  // namespace

Outcome<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path) {
  // A new database holds every token digest: readable by its owner alone, as are the -wal and
  // -shm files SQLite makes beside it with the database's own mode.
  if (const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      fd >= 0) {
    ::close(fd);
  }
  // The exclusive create above fails when the file already exists, and that is no error: an
  // existing database keeps its mode and is opened here.
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so once the store is in
  // use, methods must hold db_mutex_ around every call on it.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle, which carries the message and has to be
    // closed. It is null only when SQLite could not allocate one, and then the text comes from the
    // result code.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(Fault::internal, "cannot open " + path + ": " + message);
  }
  // A board says it has the file open, so that migrate-db does not copy it while it writes.
  auto lock = DbFileLock::shared(path);
  if (!lock) {
    sqlite3_close(db);
    return lock.failure();
  }
  // From here the store owns the connection and the file lock, so the failure return further down
  // needs no close of its own.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db, std::move(lock).value(), path));
  if (struct stat file{}; ::stat(path.c_str(), &file) == 0) {
    // Remembered so that check() can tell this file from another one put at the same path later.
    store->device_ = file.st_dev;
    store->inode_ = file.st_ino;
  }
  try {
    // Set before the other statements, so that they too wait up to five seconds for a lock held by
    // another process instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // check() counts on this mode: it expects a -wal file beside the database.
    exec(db, "PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL syncs at checkpoints rather than at each commit: a power cut may lose the
    // latest commits but leaves the database consistent.
    exec(db, "PRAGMA synchronous=NORMAL");
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
    // on every open and before the migrations start theirs.
    exec(db, "PRAGMA foreign_keys=ON");
    // Migrations come first because load() reads the tables and columns they create. No mutex is
    // needed yet, as nobody else has the store.
    store->migrate();
    store->load();
  } catch (const SqlError& error) {
    return fail(Fault::internal, "cannot open " + path + ": " + error.message);
  }
  return store;
}

SqliteStore::~SqliteStore() {
  sqlite3_close(db_);
}

void SqliteStore::migrate() {
  // user_version holds the number of the last migration applied, 0 in a new file. With 3 stored
  // and files numbered 1 to 5, the first three are skipped and 4 and 5 run, leaving 5. The list
  // must be in ascending order, since the last file run sets the number that stays.
  Statement version(db_, "PRAGMA user_version");
  version.step();
  const std::int64_t current = version.column_int(0);
  for (const EmbeddedFile& file : sqlite_migrations()) {
    const int number = migration_number(file.name);
    if (number <= current) continue;
    // The schema change and its number commit together, so an interrupted start leaves both or
    // neither and the next start carries on from there. A migration therefore must not begin a
    // transaction of its own.
    Transaction tx(db_);
    exec(db_, std::string(file.content).c_str());
    exec(db_, ("PRAGMA user_version=" + std::to_string(number)).c_str());
    tx.commit();
  }
}

// Fills the maps from the tables: projects before members, because a member's record needs its
// project's public id, and members before reports, which look their member up. It adds to the maps
// without clearing them. Takes no locks itself: open() calls it while the store is still private,
// import_data with both mutexes held.
void SqliteStore::load() {
  std::unordered_map<std::int64_t, std::string> project_ids;
  Statement projects(db_, "SELECT id, public_id, repo FROM projects");
  while (projects.step()) {
    project_ids[projects.column_int(0)] = projects.column_text(1);
    projects_[projects.column_text(1)] = {projects.column_int(0), projects.column_text(2)};
  }

  Statement members(db_,
                    "SELECT id, public_id, project_id, name, role FROM members "
                    "WHERE revoked_at IS NULL");
  while (members.step()) {
    MemberRow row;
    row.rowid = members.column_int(0);
    row.project_rowid = members.column_int(2);
    row.record = {members.column_text(1), project_ids[row.project_rowid], members.column_text(3),
                  role_of(members.column_text(4))};
    members_[row.record.id] = std::move(row);
  }

  Statement tokens(db_,
                   "SELECT t.hash, m.public_id, t.kind, t.expires_at FROM tokens t "
                   "JOIN members m ON m.id = t.member_id WHERE m.revoked_at IS NULL");
  while (tokens.step()) {
    // A missing expiry is held as 0, which insert_token turns back into NULL.
    tokens_[tokens.column_text(0)] = {tokens.column_text(1), kind_of(tokens.column_text(2)),
                                      tokens.column_null(3) ? 0 : tokens.column_int(3)};
  }

  // flush() writes the time of a merely repeated report to presence_seen and leaves presence
  // alone, so the later of the two counts. With 1000 in presence and 4000 in presence_seen the
  // report was seen at 4000; once a full report is written at 9000, the old 4000 no longer
  // matters. coalesce is needed because SQLite's max() of several values is NULL when one of them
  // is.
  Statement presence(
      db_,
      "SELECT m.public_id, p.repo, p.branch, p.files, max(p.seen, coalesce(s.seen, 0)), p.lines, "
      "p.reference, p.unpushed FROM presence p JOIN members m ON m.id = p.member_id "
      "LEFT JOIN presence_seen s ON s.member_id = p.member_id WHERE m.revoked_at IS NULL");
  while (presence.step()) {
    auto member = members_.find(presence.column_text(0));
    if (member == members_.end()) continue;
    auto report = std::make_shared<Report>();
    report->member_id = member->second.record.id;
    report->name = member->second.record.name;
    report->repo = presence.column_text(1);
    report->branch = presence.column_text(2);
    report->files = strings_from_json(presence.column_text(3));
    // The path keys are not stored, so they are derived again from the file list, and the JSON
    // text is rebuilt from the parsed list too.
    report->path_keys = path_keys(report->files);
    report->files_json = json_string_array(report->files);
    report->seen_ms = presence.column_int(4);
    if (!presence.column_null(5)) report->lines_json = presence.column_text(5);
    if (!presence.column_null(6)) report->reference = presence.column_text(6);
    if (!presence.column_null(7)) report->unpushed_json = presence.column_text(7);
    presence_.load(member->second.record.project_id, std::move(report));
  }
}

// Runs inside whatever transaction the caller has open, takes no lock and throws SqlError, so
// callers hold db_mutex_ and catch. An expiry of 0 or less is stored as NULL.
void SqliteStore::insert_token(const std::string& hash, std::int64_t member_rowid, TokenKind kind,
                               std::int64_t expires_at_ms) {
  Statement insert(db_, "INSERT INTO tokens (hash, member_id, kind, expires_at) VALUES (?,?,?,?)");
  insert.blob(1, hash).integer(2, member_rowid).text(3, kind_text(kind));
  if (expires_at_ms > 0) {
    insert.integer(4, expires_at_ms);
  } else {
    insert.null(4);
  }
  insert.run();
}

Done SqliteStore::create_project(const NewProject& project) {
  std::lock_guard db_lock(db_mutex_);
  std::int64_t project_rowid = 0;
  std::int64_t owner_rowid = 0;
  try {
    // Project, owner, the owner's token and the first invite go in together, so a failure cannot
    // leave a project that nobody can enter.
    Transaction tx(db_);
    Statement(db_, "INSERT INTO projects (public_id, repo, created_at) VALUES (?,?,?)")
        .text(1, project.project_id)
        .text(2, project.repo)
        .integer(3, project.now_ms)
        .run();
    // Read before the next insert, because SQLite remembers only the connection's latest rowid;
    // db_mutex_ keeps other threads from inserting in between.
    project_rowid = sqlite3_last_insert_rowid(db_);
    Statement(db_,
              "INSERT INTO members (public_id, project_id, name, role, created_at) "
              "VALUES (?,?,?,?,?)")
        .text(1, project.owner.id)
        .integer(2, project_rowid)
        .text(3, project.owner.name)
        .text(4, role_text(Role::owner))
        .integer(5, project.now_ms)
        .run();
    owner_rowid = sqlite3_last_insert_rowid(db_);
    insert_token(project.owner_token_hash, owner_rowid, TokenKind::member, 0);
    Statement(db_,
              "INSERT INTO invites (hash, project_id, created_at, expires_at) VALUES (?,?,?,?)")
        .blob(1, project.invite_hash)
        .integer(2, project_rowid)
        .integer(3, project.now_ms)
        .integer(4, project.invite_expires_at_ms)
        .run();
    tx.commit();
  } catch (const SqlError& error) {
    return internal(error);
  }
  // Reached only after the commit. db_mutex_ is still held, so the maps change in the same order
  // as the database.
  std::unique_lock cache_lock(cache_mutex_);
  projects_[project.project_id] = {project_rowid, project.repo};
  // The project id and role are set here to match the rows just written, whatever the caller's
  // record says.
  MemberRecord owner = project.owner;
  owner.project_id = project.project_id;
  owner.role = Role::owner;
  members_[owner.id] = {owner_rowid, project_rowid, owner};
  tokens_[project.owner_token_hash] = {owner.id, TokenKind::member, 0};
  return done();
}

Outcome<Redeemed> SqliteStore::redeem_invite(const Redemption& redemption) {
  std::lock_guard db_lock(db_mutex_);
  MemberRow row;
  try {
    Transaction tx(db_);
    Statement invite(db_,
                     "SELECT i.project_id, p.public_id FROM invites i "
                     "JOIN projects p ON p.id = i.project_id "
                     "WHERE i.hash = ? AND i.used_at IS NULL AND i.expires_at > ?");
    // The expiry must lie strictly after now: an invite that expires at 5000 is refused at 5000.
    // Unknown, used and expired invites all get the same answer.
    invite.blob(1, redemption.invite_hash).integer(2, redemption.now_ms);
    if (!invite.step()) return fail(Fault::not_found, "no such invite");
    row.project_rowid = invite.column_int(0);
    const std::string project_id = invite.column_text(1);

    // Only names of current members count as taken, so a revoked member's name is free again. The
    // transaction already holds the write lock, so no other writer can add a name between this
    // read and the insert.
    std::unordered_set<std::string> taken;
    Statement names(db_, "SELECT name FROM members WHERE project_id = ? AND revoked_at IS NULL");
    names.integer(1, row.project_rowid);
    while (names.step()) taken.insert(names.column_text(0));
    row.record = {redemption.member_id, project_id, distinct_name(redemption.name, taken),
                  Role::member};

    Statement(db_,
              "INSERT INTO members (public_id, project_id, name, role, created_at) "
              "VALUES (?,?,?,?,?)")
        .text(1, row.record.id)
        .integer(2, row.project_rowid)
        .text(3, row.record.name)
        .text(4, role_text(Role::member))
        .integer(5, redemption.now_ms)
        .run();
    row.rowid = sqlite3_last_insert_rowid(db_);
    // Comes after the member's insert because used_by needs the new rowid.
    Statement(db_, "UPDATE invites SET used_at = ?, used_by = ? WHERE hash = ? AND used_at IS NULL")
        .integer(1, redemption.now_ms)
        .integer(2, row.rowid)
        .blob(3, redemption.invite_hash)
        .run();
    // sqlite3_changes counts the rows of the UPDATE just run, so no statement may come between the
    // two. If the invite was not marked, the return also rolls back the member inserted above.
    if (sqlite3_changes(db_) != 1) return fail(Fault::not_found, "no such invite");
    insert_token(redemption.token_hash, row.rowid, TokenKind::member, 0);
    tx.commit();
  } catch (const SqlError& error) {
    return internal(error);
  }
  std::unique_lock cache_lock(cache_mutex_);
  // Copies the record before the row is moved into members_ below.
  Redeemed redeemed{row.record, projects_[row.record.project_id].repo};
  tokens_[redemption.token_hash] = {row.record.id, TokenKind::member, 0};
  members_[row.record.id] = std::move(row);
  return redeemed;
}

// Invites are not kept in memory: redeem_invite reads them from the table, so there is no map to
// update here. The single INSERT commits by itself.
Done SqliteStore::add_invite(const std::string& project_id, const std::string& invite_hash,
                             std::int64_t expires_at_ms, std::int64_t now_ms) {
  std::lock_guard db_lock(db_mutex_);
  std::int64_t project_rowid = 0;
  {
    // The map lock covers the lookup alone, so readers do not wait while the row is written.
    std::shared_lock cache_lock(cache_mutex_);
    auto project = projects_.find(project_id);
    if (project == projects_.end()) return fail(Fault::not_found, "no such project");
    project_rowid = project->second.rowid;
  }
  try {
    Statement(db_,
              "INSERT INTO invites (hash, project_id, created_at, expires_at) VALUES (?,?,?,?)")
        .blob(1, invite_hash)
        .integer(2, project_rowid)
        .integer(3, now_ms)
        .integer(4, expires_at_ms)
        .run();
  } catch (const SqlError& error) {
    return internal(error);
  }
  return done();
}

// Works from memory without db_mutex_, so a token lookup does not wait for a database write.
// Expiry is not judged here: the grant carries expires_at_ms, and a view token past its time is
// still found until flush() erases it.
Outcome<TokenGrant> SqliteStore::find_token(std::string_view token_hash) const {
  std::shared_lock cache_lock(cache_mutex_);
  auto token = tokens_.find(std::string(token_hash));
  if (token == tokens_.end()) return fail(Fault::not_found, "no such token");
  auto member = members_.find(token->second.member_id);
  if (member == members_.end()) return fail(Fault::not_found, "no such token");
  return TokenGrant{member->second.record, token->second.kind, token->second.expires_at_ms};
}

Done SqliteStore::check() const {
  // SQLite goes on writing to files deleted under it, which the next start will not find.
  struct stat file {};
  if (::stat(path_.c_str(), &file) != 0 || file.st_dev != device_ || file.st_ino != inode_) {
    return fail(Fault::unavailable, "the database file " + path_ +
                                        " was deleted or replaced while the board ran; what it "
                                        "writes now is lost at its next start");
  }
  // SQLite keeps this file in place while a connection in WAL mode is open.
  if (::access((path_ + "-wal").c_str(), F_OK) != 0) {
    return fail(Fault::unavailable,
                "the database's write-ahead log " + path_ + "-wal was deleted while the board ran");
  }
  // The checks above need only the path; the query below uses the connection and so needs the
  // mutex. Counting a table makes SQLite read the database, which a constant SELECT would not.
  std::lock_guard db_lock(db_mutex_);
  char* error = nullptr;
  if (sqlite3_exec(db_, "SELECT count(*) FROM projects", nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    return fail(Fault::unavailable, "the database file does not answer: " + message);
  }
  return done();
}

Outcome<std::string> SqliteStore::project_repo(const std::string& project_id) const {
  std::shared_lock cache_lock(cache_mutex_);
  auto project = projects_.find(project_id);
  if (project == projects_.end()) return fail(Fault::not_found, "no such project");
  return project->second.repo;
}

Outcome<std::vector<MemberRecord>> SqliteStore::members(const std::string& project_id) const {
  // Pointers into members_, valid only while the shared lock is held, so the records are copied
  // out before it is released.
  std::vector<const MemberRow*> rows;
  std::shared_lock cache_lock(cache_mutex_);
  for (const auto& [id, row] : members_) {
    if (row.record.project_id == project_id) rows.push_back(&row);
  }
  // The map has no useful order; sorting by rowid lists members in the order they were added. An
  // unknown project gives an empty list rather than a failure.
  std::sort(rows.begin(), rows.end(),
            [](const MemberRow* a, const MemberRow* b) { return a->rowid < b->rowid; });
  std::vector<MemberRecord> out;
  out.reserve(rows.size());
  for (const MemberRow* row : rows) out.push_back(row->record);
  return out;
}

Done SqliteStore::add_view_token(const std::string& member_id, const std::string& token_hash,
                                 std::int64_t expires_at_ms) {
  // Held from the lookup to the map update. revoke_member needs the same mutex, so the member
  // cannot be revoked halfway and be left with a fresh token.
  std::lock_guard db_lock(db_mutex_);
  std::int64_t member_rowid = 0;
  {
    std::shared_lock cache_lock(cache_mutex_);
    auto member = members_.find(member_id);
    if (member == members_.end()) return fail(Fault::not_found, "no such member");
    member_rowid = member->second.rowid;
  }
  try {
    insert_token(token_hash, member_rowid, TokenKind::view, expires_at_ms);
  } catch (const SqlError& error) {
    return internal(error);
  }
  std::unique_lock cache_lock(cache_mutex_);
  tokens_[token_hash] = {member_id, TokenKind::view, expires_at_ms};
  return done();
}

Done SqliteStore::replace_token(const std::string& old_hash, const std::string& new_hash) {
  std::lock_guard db_lock(db_mutex_);
  TokenRow token;
  std::int64_t member_rowid = 0;
  {
    std::shared_lock cache_lock(cache_mutex_);
    auto old_token = tokens_.find(old_hash);
    // Only a member token can be replaced; a view token is answered as if it were unknown.
    if (old_token == tokens_.end() || old_token->second.kind != TokenKind::member) {
      return fail(Fault::not_found, "no such token");
    }
    token = old_token->second;
    auto member = members_.find(token.member_id);
    if (member == members_.end()) return fail(Fault::not_found, "no such token");
    member_rowid = member->second.rowid;
  }
  try {
    // The delete and the insert commit together, so the member ends up with exactly one of the two
    // tokens even if the insert fails.
    Transaction tx(db_);
    Statement(db_, "DELETE FROM tokens WHERE hash = ? AND kind = 'member'").blob(1, old_hash).run();
    if (sqlite3_changes(db_) != 1) return fail(Fault::not_found, "no such token");
    insert_token(new_hash, member_rowid, TokenKind::member, 0);
    tx.commit();
  } catch (const SqlError& error) {
    return internal(error);
  }
  // Both map changes happen under one exclusive lock, so a concurrent find_token meets either the
  // old token or the new one, not both and not neither.
  std::unique_lock cache_lock(cache_mutex_);
  tokens_.erase(old_hash);
  tokens_[new_hash] = token;
  return done();
}

Done SqliteStore::revoke_member(const std::string& project_id, const std::string& member_id,
                                std::int64_t now_ms) {
  std::lock_guard db_lock(db_mutex_);
  std::int64_t member_rowid = 0;
  {
    std::shared_lock cache_lock(cache_mutex_);
    auto member = members_.find(member_id);
    // A member of another project gets the same answer as an unknown one.
    if (member == members_.end() || member->second.record.project_id != project_id) {
      return fail(Fault::not_found, "no such member");
    }
    member_rowid = member->second.rowid;
  }
  try {
    Transaction tx(db_);
    // The member's row stays, stamped with the time: load() passes over it, while export_data
    // still carries it and used invites can go on referring to it.
    Statement(db_, "UPDATE members SET revoked_at = ? WHERE id = ?")
        .integer(1, now_ms)
        .integer(2, member_rowid)
        .run();
    Statement(db_, "DELETE FROM tokens WHERE member_id = ?").integer(1, member_rowid).run();
    Statement(db_, "DELETE FROM presence WHERE member_id = ?").integer(1, member_rowid).run();
    Statement(db_, "DELETE FROM presence_seen WHERE member_id = ?").integer(1, member_rowid).run();
    tx.commit();
  } catch (const SqlError& error) {
    return internal(error);
  }
  // The report goes under the same lock as the member, so a report racing this revoke is
  // either removed here or refused by put_report.
  std::unique_lock cache_lock(cache_mutex_);
  members_.erase(member_id);
  // tokens_ is keyed by hash, so finding a member's tokens means going through the whole map.
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second.member_id == member_id; });
  presence_.remove(project_id, member_id);
  return done();
}

// Nothing is written to the database here. The report waits in presence_ for the next flush(), so
// one that arrived since the last flush is lost if the process dies.
Done SqliteStore::put_report(const MemberRecord& member, Report report) {
  auto shared = std::make_shared<const Report>(std::move(report));
  // A shared lock is enough: it keeps revoke_member, which needs the exclusive one, from coming
  // between the member check and the put, while other members' reports proceed side by side.
  std::shared_lock cache_lock(cache_mutex_);
  if (!members_.contains(member.id)) return fail(Fault::not_found, "no such member");
  presence_.put(member.project_id, std::move(shared));
  return done();
}

Done SqliteStore::refresh_report(const MemberRecord& member, const Presence& last,
                                 std::int64_t seen_ms) {
  std::shared_lock cache_lock(cache_mutex_);
  // A revoked member and a refresh that presence_ turns down give the caller the same answer.
  if (!members_.contains(member.id) || !presence_.refresh(member.project_id, last, seen_ms)) {
    return fail(Fault::not_found, "no such report");
  }
  return done();
}

Outcome<std::vector<Presence>> SqliteStore::presence(const std::string& project_id) const {
  return presence_.in_project(project_id);
}

std::unique_ptr<Limiter> SqliteStore::limiter(const std::string&, std::uint32_t limit,
                                              std::int64_t window_ms) {
  // One process owns the file, so its memory is the right place to count.
  return std::make_unique<RateLimiter>(limit, window_ms);
}

Outcome<BoardExport> SqliteStore::export_data() const {
  // Held for the whole export, so that no other method writes between the queries and the rows
  // still refer to one another.
  std::lock_guard db_lock(db_mutex_);
  BoardExport out;
  try {
    // Projects and members are read in rowid order, so import_data inserts them in that order and
    // members() lists them in the same sequence in the new database.
    Statement projects(db_, "SELECT public_id, repo, created_at FROM projects ORDER BY id");
    while (projects.step()) {
      out.projects.push_back(
          {projects.column_text(0), projects.column_text(1), projects.column_int(2)});
    }
    // Revoked members are included, unlike in load(), because a used invite may name one of them.
    Statement members(db_,
                      "SELECT m.public_id, p.public_id, m.name, m.role, m.created_at, "
                      "m.revoked_at FROM members m JOIN projects p ON p.id = m.project_id "
                      "ORDER BY m.id");
    while (members.step()) {
      BoardExport::Member member;
      member.record = {members.column_text(0), members.column_text(1), members.column_text(2),
                       role_of(members.column_text(3))};
      member.created_at_ms = members.column_int(4);
      member.revoked_at_ms = members.column_null(5) ? 0 : members.column_int(5);
      out.members.push_back(std::move(member));
    }
    Statement tokens(db_,
                     "SELECT t.hash, m.public_id, t.kind, t.expires_at FROM tokens t "
                     "JOIN members m ON m.id = t.member_id");
    while (tokens.step()) {
      out.tokens.push_back({tokens.column_text(0), tokens.column_text(1),
                            kind_of(tokens.column_text(2)),
                            tokens.column_null(3) ? 0 : tokens.column_int(3)});
    }
    // The LEFT JOIN keeps invites nobody has used. Their used_by comes back as an empty string,
    // which import_data reads as unused.
    Statement invites(db_,
                      "SELECT i.hash, p.public_id, i.created_at, i.expires_at, i.used_at, "
                      "m.public_id FROM invites i JOIN projects p ON p.id = i.project_id "
                      "LEFT JOIN members m ON m.id = i.used_by");
    while (invites.step()) {
      out.invites.push_back({invites.column_text(0), invites.column_text(1), invites.column_int(2),
                             invites.column_int(3),
                             invites.column_null(4) ? 0 : invites.column_int(4),
                             invites.column_text(5)});
    }
  } catch (const SqlError& error) {
    return internal(error);
  }
  // Reports as this process holds them, which includes any not yet written out.
  std::shared_lock cache_lock(cache_mutex_);
  for (const auto& [id, project] : projects_) {
    for (const Presence& report : presence_.in_project(id)) out.reports.push_back(*report);
  }
  return out;
}

Done SqliteStore::import_data(const BoardExport& data) {
  {
    std::lock_guard db_lock(db_mutex_);
    try {
      // One transaction covers the whole import, so a failure at any row leaves the target as
      // empty as it was. The emptiness test runs inside it, where no other writer can add a
      // project before the inserts.
      Transaction tx(db_);
      Statement count(db_, "SELECT count(*) FROM projects");
      count.step();
      if (count.column_int(0) > 0) {
        return fail(Fault::bad_request, "the target database already holds a board");
      }
      // Rows get new rowids here, so references travel as public ids and are looked up in these
      // maps. A project may have been rowid 7 in the source and become 1 in the target.
      std::unordered_map<std::string, std::int64_t> project_rowids;
      std::unordered_map<std::string, std::int64_t> member_rowids;
      Statement project(db_, "INSERT INTO projects (public_id, repo, created_at) VALUES (?,?,?)");
      for (const BoardExport::Project& row : data.projects) {
        project.reset();
        project.text(1, row.id).text(2, row.repo).integer(3, row.created_at_ms).run();
        project_rowids[row.id] = sqlite3_last_insert_rowid(db_);
      }
      Statement member(db_,
                       "INSERT INTO members (public_id, project_id, name, role, created_at, "
                       "revoked_at) VALUES (?,?,?,?,?,?)");
      for (const BoardExport::Member& row : data.members) {
        member.reset();
        member.text(1, row.record.id)
            .integer(2, project_rowids.at(row.record.project_id))
            .text(3, row.record.name)
            .text(4, role_text(row.record.role))
            .integer(5, row.created_at_ms);
        // Left unbound for a current member, which stores NULL. The reset at the top of the loop
        // keeps a revoked member's time from carrying over to the next row.
        if (row.revoked_at_ms) member.integer(6, row.revoked_at_ms);
        member.run();
        member_rowids[row.record.id] = sqlite3_last_insert_rowid(db_);
      }
      for (const BoardExport::Token& row : data.tokens) {
        insert_token(row.hash, member_rowids.at(row.member_id), row.kind, row.expires_at_ms);
      }
      Statement invite(db_,
                       "INSERT INTO invites (hash, project_id, created_at, expires_at, used_at, "
                       "used_by) VALUES (?,?,?,?,?,?)");
      for (const BoardExport::Invite& row : data.invites) {
        invite.reset();
        invite.blob(1, row.hash)
            .integer(2, project_rowids.at(row.project_id))
            .integer(3, row.created_at_ms)
            .integer(4, row.expires_at_ms);
        if (row.used_at_ms) invite.integer(5, row.used_at_ms);
        if (!row.used_by.empty()) invite.integer(6, member_rowids.at(row.used_by));
        invite.run();
      }
      Statement report(db_,
                       "INSERT INTO presence (member_id, repo, branch, files, seen, lines, "
                       "reference, unpushed) VALUES (?,?,?,?,?,?,?,?)");
      for (const Report& row : data.reports) {
        report.reset();
        report.integer(1, member_rowids.at(row.member_id));
        bind_report(report, row);
        report.run();
      }
      tx.commit();
    } catch (const SqlError& error) {
      return internal(error);
    } catch (const std::out_of_range&) {
      // An at() above found no rowid for a referenced id. The transaction has already been rolled
      // back by the time this runs.
      return fail(Fault::bad_request, "the source database refers to rows it does not hold");
    }
  }
  // The block above released db_mutex_, so both are taken again, in the usual order, to fill the
  // maps from the new rows. A failure here is reported, but the imported rows stay committed.
  std::lock_guard db_lock(db_mutex_);
  std::unique_lock cache_lock(cache_mutex_);
  try {
    load();
  } catch (const SqlError& error) {
    return internal(error);
  }
  return done();
}

Done SqliteStore::flush(std::int64_t now_ms) {
  // Reports that arrive after this line wait for the next flush. The failing returns below hand
  // the taken ones back with restore_pending, so that a later flush can try again.
  PresenceMap::Pending pending = presence_.take_pending();
  std::lock_guard db_lock(db_mutex_);
  // The pointers refer to reports that pending owns, so pending must not be given away before the
  // rows are written.
  std::vector<std::pair<std::int64_t, const Report*>> rows;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen_times;  // rowid, seen
  std::vector<std::string> expired;
  {
    std::shared_lock cache_lock(cache_mutex_);
    // Reports of members revoked in the meantime are passed over. db_mutex_ is held, so no further
    // member can be revoked before the rows are in.
    for (const Presence& report : pending.reports) {
      auto member = members_.find(report->member_id);
      if (member != members_.end()) rows.emplace_back(member->second.rowid, report.get());
    }
    for (const Presence& report : pending.seen_only) {
      auto member = members_.find(report->member_id);
      if (member != members_.end()) seen_times.emplace_back(member->second.rowid, report->seen_ms);
    }
    for (const auto& [hash, token] : tokens_) {
      // The kind test is needed, since a member token's expiry is 0 and would always look past. A
      // view token that expires at 5000 goes at 5000 exactly.
      if (token.kind == TokenKind::view && token.expires_at_ms <= now_ms) expired.push_back(hash);
    }
  }
  try {
    // Opens a transaction of its own, so it has to finish before the one below begins: SQLite does
    // not nest them. Episodes it commits stay written even if the reports then fail.
    write_collisions();
  } catch (const SqlError& error) {
    presence_.restore_pending(std::move(pending));
    return internal(error);
  }
  if (rows.empty() && seen_times.empty() && expired.empty()) return done();
  try {
    Transaction tx(db_);
    // Each member has one row, which a new report replaces whole. A field the new report lacks
    // arrives as NULL and clears the old value.
    Statement upsert(db_,
                     "INSERT INTO presence (member_id, repo, branch, files, seen, lines, "
                     "reference, unpushed) VALUES (?,?,?,?,?,?,?,?) "
                     "ON CONFLICT (member_id) DO UPDATE SET repo = excluded.repo, "
                     "branch = excluded.branch, files = excluded.files, seen = excluded.seen, "
                     "lines = excluded.lines, reference = excluded.reference, "
                     "unpushed = excluded.unpushed");
    for (const auto& [rowid, report] : rows) {
      upsert.reset();
      upsert.integer(1, rowid);
      bind_report(upsert, *report);
      upsert.run();
    }
    // A repeated report changes only its time, so this writes a small row instead of the file
    // lists again; load() takes the later of the two times.
    if (!seen_times.empty()) {
      Statement seen(db_,
                     "INSERT INTO presence_seen (member_id, seen) VALUES (?,?) "
                     "ON CONFLICT (member_id) DO UPDATE SET seen = excluded.seen");
      for (const auto& [rowid, seen_ms] : seen_times) {
        seen.reset();
        seen.integer(1, rowid);
        seen.integer(2, seen_ms);
        seen.run();
      }
    }
    for (const std::string& hash : expired) {
      Statement(db_, "DELETE FROM tokens WHERE hash = ?").blob(1, hash).run();
    }
    tx.commit();
  } catch (const SqlError& error) {
    presence_.restore_pending(std::move(pending));
    return internal(error);
  }
  // The tokens leave memory only after the commit; had it failed, the next flush would find them
  // again.
  if (!expired.empty()) {
    std::unique_lock cache_lock(cache_mutex_);
    for (const std::string& hash : expired) tokens_.erase(hash);
  }
  return done();
}

// Takes cache_mutex_ itself, so it must not be called by code that already holds it.
std::optional<std::int64_t> SqliteStore::project_rowid(const std::string& project_id) const {
  std::shared_lock cache_lock(cache_mutex_);
  auto project = projects_.find(project_id);
  if (project == projects_.end()) return std::nullopt;
  return project->second.rowid;
}

// Only gathers sightings in memory, without db_mutex_, so recording does not wait for the
// database; write_collisions stores them later.
Done SqliteStore::record_collisions(const std::string& project_id,
                                    const std::vector<CollisionSighting>& sightings,
                                    std::int64_t now_ms, std::int64_t continues_after_ms,
                                    std::size_t keep_episodes) {
  if (sightings.empty()) return done();
  const auto project = project_rowid(project_id);
  if (!project) return fail(Fault::not_found, "no such project");
  std::lock_guard lock(collisions_mutex_);
  for (const CollisionSighting& sighting : sightings) {
    // Rowid 12 and the path src/a.cc give "12", a newline, then "src/a.cc". The digits cannot
    // contain a newline, so the first one always ends the rowid and two projects cannot share a
    // key.
    std::string key = std::to_string(*project) + '\n' + sighting.path;
    // written_episodes_ is filled after each commit in write_collisions; a sighting it already
    // covers costs no further write.
    if (written_episodes_.covers(key, sighting.members, now_ms)) continue;
    pending_collisions_.add(std::move(key), *project, sighting, now_ms, continues_after_ms,
                            keep_episodes);
  }
  return done();
}

// The caller holds db_mutex_, has no transaction open and catches SqlError.
void SqliteStore::write_collisions() const {
  std::vector<PendingEpisodes<std::int64_t>::Episode> pending;
  {
    // The lock is held just long enough to take the list, so record_collisions can go on gathering
    // while the database is written.
    std::lock_guard lock(collisions_mutex_);
    pending = pending_collisions_.take();
  }
  if (pending.empty()) return;
  Transaction tx(db_);
  // Finds the path's latest episode, if it was last seen strictly after the episode's limit. With
  // a limit of 1000, a row last seen at 1500 is extended, while one last seen at 1000 is left
  // alone and a new episode starts.
  Statement open_episode(db_,
                         "SELECT id, members FROM collisions WHERE project_id = ? AND path = ? "
                         "AND last_seen > ? ORDER BY last_seen DESC LIMIT 1");
  Statement extend(db_, "UPDATE collisions SET members = ?, last_seen = ? WHERE id = ?");
  Statement start(db_,
                  "INSERT INTO collisions (project_id, path, members, first_seen, last_seen) "
                  "VALUES (?,?,?,?,?)");
  std::unordered_map<std::int64_t, std::size_t> grown;  // projects with new episodes: bound
  for (const auto& episode : pending) {
    open_episode.reset();
    open_episode.integer(1, episode.project)
        .text(2, episode.path)
        .integer(3, episode.continues_after_ms);
    if (open_episode.step()) {
      const std::int64_t id = open_episode.column_int(0);
      const auto members =
          merge_names(strings_from_json(open_episode.column_text(1)), episode.members);
      // The id and the names have been copied out by now; the reset ends the row they came from
      // before the same table is updated.
      open_episode.reset();
      extend.reset();
      // first_seen is not touched, so an extended episode keeps its original start.
      extend.text(1, names_json(members)).integer(2, episode.last_ms).integer(3, id).run();
    } else {
      open_episode.reset();
      start.reset();
      start.integer(1, episode.project)
          .text(2, episode.path)
          .text(3, names_json(episode.members))
          .integer(4, episode.first_ms)
          .integer(5, episode.last_ms)
          .run();
      // Only a new row can push a project past its bound, so projects whose episodes were merely
      // extended are not counted below.
      grown[episode.project] = episode.keep_episodes;
    }
  }
  // Past its bound a project loses its least recently seen episodes.
  for (const auto& [project, keep] : grown) {
    Statement count(db_, "SELECT count(*) FROM collisions WHERE project_id = ?");
    count.integer(1, project);
    count.step();
    // With 103 episodes and a bound of 100, the 3 seen longest ago are deleted, the lower id going
    // first among equal times. A bound of 0 means none is applied.
    const std::int64_t over = count.column_int(0) - static_cast<std::int64_t>(keep);
    if (over <= 0 || keep == 0) continue;
    Statement(db_,
              "DELETE FROM collisions WHERE id IN (SELECT id FROM collisions WHERE project_id = ? "
              "ORDER BY last_seen, id LIMIT ?)")
        .integer(1, project)
        .integer(2, over)
        .run();
  }
  tx.commit();
  // Noted only after the commit, because record_collisions drops what is noted here and would
  // otherwise skip sightings that never reached the file.
  std::lock_guard lock(collisions_mutex_);
  for (auto& episode : pending) {
    written_episodes_.note(std::move(episode.key), std::move(episode.members), episode.last_ms);
  }
}

Outcome<std::vector<CollisionEpisode>> SqliteStore::collisions(const std::string& project_id,
                                                               std::int64_t since_ms,
                                                               std::size_t limit) const {
  std::lock_guard db_lock(db_mutex_);
  const auto project = project_rowid(project_id);
  if (!project) return fail(Fault::not_found, "no such project");
  std::vector<CollisionEpisode> episodes;
  try {
    // Writes the gathered sightings first, so that the answer includes them.
    write_collisions();
    Statement select(db_,
                     "SELECT path, members, first_seen, last_seen FROM collisions "
                     "WHERE project_id = ? AND last_seen >= ? "
                     "ORDER BY last_seen DESC, id DESC LIMIT ?");
    select.integer(1, *project)
        .integer(2, since_ms)
        .integer(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    while (select.step()) {
      episodes.push_back({select.column_text(0), strings_from_json(select.column_text(1)),
                          select.column_int(2), select.column_int(3)});
    }
  } catch (const SqlError& error) {
    return internal(error);
  }
  return episodes;
}

Done SqliteStore::trim_collisions(std::size_t keep_total) {
  std::lock_guard db_lock(db_mutex_);
  try {
    write_collisions();
    Statement count(db_, "SELECT count(*) FROM collisions");
    count.step();
    // Counts episodes across all projects, unlike the bound in write_collisions. With 1050 rows
    // and 1000 to keep, the 50 seen longest ago go. Here 0 means keep nothing, not unbounded.
    const std::int64_t over = count.column_int(0) - static_cast<std::int64_t>(std::min<std::size_t>(
                                                        keep_total, INT64_MAX));
    if (over > 0) {
      Statement(db_,
                "DELETE FROM collisions WHERE id IN (SELECT id FROM collisions "
                "ORDER BY last_seen, id LIMIT ?)")
          .integer(1, over)
          .run();
    }
  } catch (const SqlError& error) {
    return internal(error);
  }
  return done();
}

Done SqliteStore::drop_collisions(std::int64_t before_ms) {
  std::lock_guard db_lock(db_mutex_);
  try {
    // Sightings still in memory are written first, so the cutoff applies to them too. An episode
    // last seen exactly at before_ms stays.
    write_collisions();
    Statement(db_, "DELETE FROM collisions WHERE last_seen < ?").integer(1, before_ms).run();
  } catch (const SqlError& error) {
    return internal(error);
  }
  return done();
}

}  // namespace tarnwick::board
