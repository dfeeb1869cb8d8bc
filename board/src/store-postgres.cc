#include "store-postgres.h"

#include <poll.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collision-history.h"
#include "embedded-files.h"
#include "json-text.h"
#include "member-names.h"
#include "store-columns.h"

namespace tarnwick::board {
namespace {

using pg::Param;
using namespace std::chrono_literals;

// How long this server answers from what it read: within these, a revoke, a rotation or a
// report made through another server reaches this one.
constexpr auto kGrantAge = 500ms;
constexpr auto kPresenceAge = 250ms;
// While this server listens for the others' events, a revoke or rotation ends a kept grant at
// once, and a report that changes what peers see marks its member's kept report stale. The ages
// then only bound how old a seen time may be (well within the peer window) and how long a grant
// is trusted without hearing from the database at all.
constexpr auto kGrantAgeListening = 10min;
constexpr auto kPresenceAgeListening = 10s;
// Beyond this many entries a kept table starts over, so that its memory stays bounded.
constexpr std::size_t kMostKept = 20'000;
// Grants are kept for every member that calls: a company's worth of them.
constexpr std::size_t kMostGrantsKept = 500'000;

template <typename Map>
void make_room(Map& map, std::size_t most = kMostKept) {
  if (map.size() >= most) map.clear();
}

// Taken around migrations so that servers starting together apply each one exactly once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7461726577)";

Failure failure_of(const pg::Error& error) {
  return fail(error.fault, "database: " + error.message);
}

Param optional_time(std::int64_t ms) {
  return ms > 0 ? Param(ms) : Param::null();
}

// A report's optional column: NULL for a member the report did not carry.
Param optional_text(const std::string& text) {
  return text.empty() ? Param::null() : Param(text);
}
nlohmann::json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Reads a row of m.public_id, m.name, r.repo, r.branch, r.files, r.seen, r.lines, r.reference
// and r.unpushed.
Report report_of(const pg::Rows& rows, int i) {
  Report report;
  report.member_id = rows.text(i, 0);
  report.name = rows.text(i, 1);
  report.repo = rows.text(i, 2);
  report.branch = rows.text(i, 3);
  report.files_json = rows.text(i, 4);
  report.seen_ms = rows.integer(i, 5);
  report.lines_json = rows.text(i, 6);
  report.reference = rows.text(i, 7);
  report.unpushed_json = rows.text(i, 8);
  return report;
}

// Windows of a shared limit live in the database, so every server counts the same events.
class PostgresLimiter final : public Limiter {
 public:
  PostgresLimiter(pg::Pool& pool, std::string name, std::uint32_t limit, std::int64_t window_ms)
      : pool_(pool), name_(std::move(name)), limit_(limit), window_ms_(window_ms) {}

  Outcome<int> retry_after_s(const std::string& key, std::int64_t now_ms) override {
    if (limit_ == 0) return 0;
    try {
      auto session = pool_.acquire();
      auto row = session->run(
          "SELECT start_ms, count FROM rate_windows WHERE limiter = $1 AND key = $2", {name_, key});
      if (row.count() == 0) return 0;
      return wait_s(row.integer(0, 0), row.integer(0, 1), now_ms);
    } catch (const pg::Error& error) {
      return failure_of(error);
    }
  }

  Done record(const std::string& key, std::int64_t now_ms) override {
    if (limit_ == 0) return done();
    try {
      auto session = pool_.acquire();
      session->run(
          "INSERT INTO rate_windows AS w (limiter, key, start_ms, count) VALUES ($1, $2, $3, 1) "
          "ON CONFLICT (limiter, key) DO UPDATE SET "
          "start_ms = CASE WHEN w.start_ms + $4 <= $3 THEN $3 ELSE w.start_ms END, "
          "count = CASE WHEN w.start_ms + $4 <= $3 THEN 1 ELSE w.count + 1 END",
          {name_, key, now_ms, window_ms_});
      return done();
    } catch (const pg::Error& error) {
      return failure_of(error);
    }
  }

  Outcome<int> acquire(const std::string& key, std::int64_t now_ms) override {
    if (limit_ == 0) return 0;
    try {
      auto session = pool_.acquire();
      // Counts the event only while the window has room or is over, in one statement.
      auto counted = session->run(
          "INSERT INTO rate_windows AS w (limiter, key, start_ms, count) VALUES ($1, $2, $3, 1) "
          "ON CONFLICT (limiter, key) DO UPDATE SET "
          "start_ms = CASE WHEN w.start_ms + $4 <= $3 THEN $3 ELSE w.start_ms END, "
          "count = CASE WHEN w.start_ms + $4 <= $3 THEN 1 ELSE w.count + 1 END "
          "WHERE w.start_ms + $4 <= $3 OR w.count < $5 RETURNING count",
          {name_, key, now_ms, window_ms_, static_cast<std::int64_t>(limit_)});
      if (counted.count() == 1) return 0;
      auto row = session->run(
          "SELECT start_ms, count FROM rate_windows WHERE limiter = $1 AND key = $2", {name_, key});
      if (row.count() == 0) return 0;
      return std::max(1, wait_s(row.integer(0, 0), row.integer(0, 1), now_ms));
    } catch (const pg::Error& error) {
      return failure_of(error);
    }
  }

 private:
  int wait_s(std::int64_t start_ms, std::int64_t count, std::int64_t now_ms) const {
    const std::int64_t end_ms = start_ms + window_ms_;
    if (now_ms >= end_ms || count < limit_) return 0;
    return static_cast<int>((end_ms - now_ms + 999) / 1000);
  }

  pg::Pool& pool_;
  const std::string name_;
  const std::uint32_t limit_;
  const std::int64_t window_ms_;
};

}  // namespace

PostgresStore::PostgresStore(const std::string& uri, std::size_t sessions,
                             const std::string& password)
    : pool_(uri, sessions, password), server_id_(std::to_string(std::random_device()())) {}

PostgresStore::~PostgresStore() {
  stop_listening_ = true;
  if (listener_.joinable()) listener_.join();
}

Done PostgresStore::publish(const BoardEvent& event) {
  try {
    auto session = pool_.acquire();
    session->run("SELECT pg_notify('tarnwick_events', $1)",
                 {server_id_ + ' ' + encode_event(event)});
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

void PostgresStore::subscribe(std::function<void(const BoardEvent&)> handler,
                              std::function<void()> missed) {
  if (listener_.joinable()) return;
  handler_ = std::move(handler);
  missed_ = std::move(missed);
  listener_ = std::thread([this] { listen_loop(); });
}

// Holds a session of its own on LISTEN, and opens a new one when it breaks. What is published
// while none is open is not heard: the apps' peer queries every 20 s still catch up.
void PostgresStore::listen_loop() {
  bool heard_before = false;
  while (!stop_listening_) {
    try {
      auto connection = pool_.connect();
      connection->exec("LISTEN tarnwick_events");
      {
        // What was published while nobody listened was missed: read everything again.
        const std::lock_guard lock(kept_mutex_);
        presence_.clear();
        stale_.clear();
        grants_.clear();
        ++heard_;
      }
      listening_ = true;
      // Revokes and rotations among what was missed end no stream by themselves.
      if (heard_before && missed_) missed_();
      heard_before = true;
      PGconn* raw = connection->raw();
      while (!stop_listening_) {
        pollfd ready{PQsocket(raw), POLLIN, 0};
        // A short wait, so that the store's end is noticed soon.
        if (poll(&ready, 1, 200) < 0 && errno != EINTR) break;
        if (!PQconsumeInput(raw)) break;
        while (PGnotify* note = PQnotifies(raw)) {
          hear(note->extra);
          PQfreemem(note);
        }
      }
    } catch (const pg::Error&) {
    }
    listening_ = false;
    for (int i = 0; i < 5 && !stop_listening_; ++i) std::this_thread::sleep_for(100ms);
  }
}

void PostgresStore::hear(std::string_view payload) {
  const auto space = payload.find(' ');
  if (space == std::string_view::npos || payload.substr(0, space) == server_id_) return;
  auto event = decode_event(payload.substr(space + 1));
  if (!event) return;
  {
    // What this server kept is stale now: the next read goes to the database.
    const std::lock_guard lock(kept_mutex_);
    switch (event->kind) {
      case BoardEvent::Kind::peers_changed:
        if (auto kept = presence_.find(event->project_id); kept != presence_.end()) {
          stale_[event->project_id].insert(event->member_id);
        }
        break;
      case BoardEvent::Kind::member_gone:
        std::erase_if(grants_, [&](const auto& kept) {
          return kept.second.first.member.id == event->member_id;
        });
        presence_.erase(event->project_id);
        stale_.erase(event->project_id);
        break;
      case BoardEvent::Kind::token_gone:
        grants_.erase(event->token_hash);
        break;
    }
    // A read in flight when the event came may hold what it made stale.
    ++heard_;
  }
  if (handler_) handler_(*event);
}

Outcome<std::unique_ptr<PostgresStore>> PostgresStore::open(const std::string& uri,
                                                            std::size_t sessions,
                                                            const std::string& password) {
  std::unique_ptr<PostgresStore> store(new PostgresStore(uri, sessions, password));
  try {
    store->migrate();
  } catch (const pg::Error& error) {
    return fail(error.fault, "cannot open the PostgreSQL database: " + error.message);
  }
  return store;
}

void PostgresStore::migrate() {
  auto session = pool_.acquire();
  pg::Transaction tx(*session);
  session->run(kMigrationLock);
  session->exec(
      "CREATE TABLE IF NOT EXISTS tarnwick_migrations (number integer PRIMARY KEY, "
      "applied_at timestamptz NOT NULL DEFAULT now())");
  std::unordered_set<std::int64_t> applied;
  auto rows = session->run("SELECT number FROM tarnwick_migrations");
  for (int i = 0; i < rows.count(); ++i) applied.insert(rows.integer(i, 0));
  for (const EmbeddedFile& file : postgres_migrations()) {
    const int number = migration_number(file.name);
    if (applied.contains(number)) continue;
    session->exec(std::string(file.content));
    session->run("INSERT INTO tarnwick_migrations (number) VALUES ($1)",
                 {static_cast<std::int64_t>(number)});
  }
  tx.commit();
}

Done PostgresStore::create_project(const NewProject& project) {
  try {
    auto session = pool_.acquire();
    // One statement: all rows or none.
    session->run(
        "WITH p AS (INSERT INTO projects (public_id, repo, created_at) VALUES ($1, $2, $3) "
        "RETURNING id), "
        "m AS (INSERT INTO members (public_id, project_id, name, role, created_at) "
        "SELECT $4, id, $5, 'owner', $3 FROM p RETURNING id), "
        "t AS (INSERT INTO tokens (hash, member_id, kind) SELECT $6, id, 'member' FROM m), "
        "i AS (INSERT INTO invites (hash, project_id, created_at, expires_at) "
        "SELECT $7, id, $3, $8 FROM p) "
        "SELECT 1",
        {project.project_id, project.repo, project.now_ms, project.owner.id, project.owner.name,
         Param::bytes(project.owner_token_hash), Param::bytes(project.invite_hash),
         project.invite_expires_at_ms});
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Outcome<Redeemed> PostgresStore::redeem_invite(const Redemption& redemption) {
  try {
    auto session = pool_.acquire();
    pg::Transaction tx(*session);
    // The row lock makes racing redemptions queue; the later ones then find it used.
    auto invite = session->run(
        "UPDATE invites SET used_at = $2 WHERE hash = $1 AND used_at IS NULL AND expires_at > $2 "
        "RETURNING project_id",
        {Param::bytes(redemption.invite_hash), redemption.now_ms});
    if (invite.count() == 0) return fail(Fault::not_found, "no such invite");
    const std::string project_rowid = invite.text(0, 0);
    // Joins to one project take turns, so that their names stay distinct.
    auto project = session->run("SELECT public_id, repo FROM projects WHERE id = $1 FOR UPDATE",
                                {project_rowid});
    std::unordered_set<std::string> taken;
    auto names = session->run(
        "SELECT name FROM members WHERE project_id = $1 AND revoked_at IS NULL", {project_rowid});
    for (int i = 0; i < names.count(); ++i) taken.insert(names.text(i, 0));
    Redeemed redeemed{{redemption.member_id, project.text(0, 0),
                       distinct_name(redemption.name, taken), Role::member},
                      project.text(0, 1)};
    auto member = session->run(
        "INSERT INTO members (public_id, project_id, name, role, created_at) "
        "VALUES ($1, $2, $3, 'member', $4) RETURNING id",
        {redeemed.member.id, project_rowid, redeemed.member.name, redemption.now_ms});
    const std::string member_rowid = member.text(0, 0);
    session->run("UPDATE invites SET used_by = $2 WHERE hash = $1",
                 {Param::bytes(redemption.invite_hash), member_rowid});
    session->run("INSERT INTO tokens (hash, member_id, kind) VALUES ($1, $2, 'member')",
                 {Param::bytes(redemption.token_hash), member_rowid});
    tx.commit();
    return redeemed;
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::add_invite(const std::string& project_id, const std::string& invite_hash,
                               std::int64_t expires_at_ms, std::int64_t now_ms) {
  try {
    auto session = pool_.acquire();
    auto added = session->run(
        "INSERT INTO invites (hash, project_id, created_at, expires_at) "
        "SELECT $1, id, $3, $4 FROM projects WHERE public_id = $2",
        {Param::bytes(invite_hash), project_id, now_ms, expires_at_ms});
    if (added.affected() != 1) return fail(Fault::not_found, "no such project");
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Outcome<TokenGrant> PostgresStore::find_token(std::string_view token_hash) const {
  if (auto kept = kept_grant(token_hash)) return *std::move(kept);
  const std::uint64_t heard_before = heard_now();
  try {
    auto session = pool_.acquire();
    auto row = session->run(
        "SELECT m.public_id, p.public_id, m.name, m.role, t.kind, t.expires_at "
        "FROM tokens t JOIN members m ON m.id = t.member_id JOIN projects p ON p.id = m.project_id "
        "WHERE t.hash = $1 AND m.revoked_at IS NULL",
        {Param::bytes(token_hash)});
    if (row.count() == 0) return fail(Fault::not_found, "no such token");
    TokenGrant grant{{row.text(0, 0), row.text(0, 1), row.text(0, 2), role_of(row.text(0, 3))},
                     kind_of(row.text(0, 4)),
                     row.integer(0, 5)};
    const std::lock_guard lock(kept_mutex_);
    // An event heard during the read may have ended this grant: then it is not kept.
    if (heard_ != heard_before) return grant;
    make_room(grants_, kMostGrantsKept);
    grants_.insert_or_assign(std::string(token_hash), std::pair{grant, Clock::now()});
    return grant;
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::check() const {
  try {
    auto session = pool_.acquire();
    // A write, rolled back: a database that answers reads but takes no writes (read-only,
    // privileges taken away, a table gone) cannot keep reports.
    pg::Transaction tx(*session);
    session->run("UPDATE presence SET seen = seen WHERE false");
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Outcome<std::string> PostgresStore::project_repo(const std::string& project_id) const {
  try {
    auto session = pool_.acquire();
    auto row = session->run("SELECT repo FROM projects WHERE public_id = $1", {project_id});
    if (row.count() == 0) return fail(Fault::not_found, "no such project");
    return row.text(0, 0);
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Outcome<std::vector<MemberRecord>> PostgresStore::members(const std::string& project_id) const {
  try {
    auto session = pool_.acquire();
    auto rows = session->run(
        "SELECT m.public_id, m.name, m.role FROM members m JOIN projects p ON p.id = m.project_id "
        "WHERE p.public_id = $1 AND m.revoked_at IS NULL ORDER BY m.id",
        {project_id});
    std::vector<MemberRecord> out;
    out.reserve(static_cast<std::size_t>(rows.count()));
    for (int i = 0; i < rows.count(); ++i) {
      out.push_back({rows.text(i, 0), project_id, rows.text(i, 1), role_of(rows.text(i, 2))});
    }
    return out;
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::add_view_token(const std::string& member_id, const std::string& token_hash,
                                   std::int64_t expires_at_ms) {
  try {
    auto session = pool_.acquire();
    auto added = session->run(
        "INSERT INTO tokens (hash, member_id, kind, expires_at) "
        "SELECT $2, id, 'view', $3 FROM members WHERE public_id = $1 AND revoked_at IS NULL",
        {member_id, Param::bytes(token_hash), expires_at_ms});
    if (added.affected() != 1) return fail(Fault::not_found, "no such member");
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::replace_token(const std::string& old_hash, const std::string& new_hash) {
  try {
    auto session = pool_.acquire();
    // Of two racing swaps the second finds the row gone and inserts nothing.
    auto replaced = session->run(
        "WITH old AS (DELETE FROM tokens t USING members m WHERE t.hash = $1 "
        "AND t.kind = 'member' AND m.id = t.member_id AND m.revoked_at IS NULL "
        "RETURNING t.member_id) "
        "INSERT INTO tokens (hash, member_id, kind) SELECT $2, member_id, 'member' FROM old",
        {Param::bytes(old_hash), Param::bytes(new_hash)});
    {
      const std::lock_guard lock(kept_mutex_);
      grants_.erase(old_hash);
    }
    if (replaced.affected() != 1) return fail(Fault::not_found, "no such token");
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::revoke_member(const std::string& project_id, const std::string& member_id,
                                  std::int64_t now_ms) {
  try {
    auto session = pool_.acquire();
    pg::Transaction tx(*session);
    auto revoked = session->run(
        "UPDATE members m SET revoked_at = $3 FROM projects p WHERE m.public_id = $2 "
        "AND p.id = m.project_id AND p.public_id = $1 AND m.revoked_at IS NULL RETURNING m.id",
        {project_id, member_id, now_ms});
    if (revoked.count() == 0) return fail(Fault::not_found, "no such member");
    const std::string rowid = revoked.text(0, 0);
    // Separate statements: each sees reports committed while the update waited for a report
    // in flight to finish.
    session->run("DELETE FROM tokens WHERE member_id = $1", {rowid});
    session->run("DELETE FROM presence WHERE member_id = $1", {rowid});
    tx.commit();
    const std::lock_guard lock(kept_mutex_);
    std::erase_if(grants_,
                  [&](const auto& kept) { return kept.second.first.member.id == member_id; });
    presence_.erase(project_id);
    stale_.erase(project_id);
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

// Reports that arrive while another batch is being written wait for it and go in the next one:
// one statement and one commit for all of them, however many threads took them. Each report is
// answered only once its batch has committed.
Done PostgresStore::put_report(const MemberRecord& member, Report report) {
  QueuedReport mine{&member, std::make_shared<const Report>(std::move(report))};
  std::unique_lock lock(batch_mutex_);
  queued_.push_back(&mine);
  while (!mine.outcome) {
    if (writing_) {
      mine.turn.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<QueuedReport*> batch = std::exchange(queued_, {});
    lock.unlock();
    std::vector<Done> outcomes;
    try {
      outcomes = write_reports(batch);
    } catch (const std::exception& error) {
      // Whatever went wrong, the batch's threads get an answer and the next batch a writer.
      outcomes.assign(batch.size(), fail(Fault::internal, error.what()));
    }
    lock.lock();
    writing_ = false;
    // Only the batch's own threads and the next batch's first wake: the rest sleep on.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->outcome = std::move(outcomes[i]);
      batch[i]->turn.notify_one();
    }
    if (!queued_.empty()) queued_.front()->turn.notify_one();
  }
  return *std::move(mine.outcome);
}

std::vector<Done> PostgresStore::write_reports(const std::vector<QueuedReport*>& batch) {
  const Clock::time_point started = Clock::now();
  // A member's later report in the same batch replaces the earlier one, which counts as stored.
  std::unordered_map<std::string_view, const QueuedReport*> latest;
  for (const QueuedReport* queued : batch) latest[queued->member->id] = queued;
  auto row_of = [](std::string_view id, const Report& report) {
    return nlohmann::json{{"m", id},
                          {"repo", report.repo},
                          {"branch", report.branch},
                          {"files", report.files_json},
                          {"lines", text_or_null(report.lines_json)},
                          {"reference", text_or_null(report.reference)},
                          {"unpushed", text_or_null(report.unpushed_json)},
                          {"seen", report.seen_ms.get()}};
  };
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [id, queued] : latest) rows.push_back(row_of(id, *queued->report));
  std::unordered_set<std::string> stored;
  // Members whose own report the database refused; everyone else's outcome is the batch's.
  std::unordered_map<std::string_view, Failure> refused;
  try {
    stored = write_report_rows(rows);
  } catch (const pg::Error& error) {
    if (error.fault == Fault::unavailable || latest.size() == 1) {
      return std::vector<Done>(batch.size(), failure_of(error));
    }
    // One report the database cannot take (a text it cannot hold, say) must not fail the
    // others that happened to share its statement: each is written on its own.
    for (const auto& [id, queued] : latest) {
      try {
        auto alone = write_report_rows(nlohmann::json::array({row_of(id, *queued->report)}));
        stored.merge(alone);
      } catch (const pg::Error& alone) {
        if (alone.fault == Fault::unavailable) {
          return std::vector<Done>(batch.size(), failure_of(alone));
        }
        refused.emplace(id, failure_of(alone));
      }
    }
  }
  std::vector<Done> outcomes;
  outcomes.reserve(batch.size());
  for (const QueuedReport* queued : batch) {
    if (auto it = refused.find(queued->member->id); it != refused.end()) {
      outcomes.push_back(it->second);
      continue;
    }
    if (!stored.contains(queued->member->id)) {
      outcomes.push_back(fail(Fault::not_found, "no such member"));
      continue;
    }
    if (latest[queued->member->id] == queued) keep_report(*queued->member, queued->report, started);
    outcomes.push_back(done());
  }
  return outcomes;
}

std::unordered_set<std::string> PostgresStore::write_report_rows(const nlohmann::json& rows) {
  auto session = pool_.acquire();
  // FOR SHARE waits for a revoke in progress and then sees the member as it left it; rows go
  // in by member so that batches written by several servers take their locks in one order.
  auto written = session->run(
      "WITH r AS (SELECT * FROM json_to_recordset($1::json) "
      "AS r(m text, repo text, branch text, files text, lines text, reference text, "
      "unpushed text, seen bigint)), "
      "w AS (INSERT INTO presence (member_id, repo, branch, files, lines, reference, unpushed, "
      "seen) SELECT m.id, r.repo, r.branch, r.files, r.lines, r.reference, r.unpushed, r.seen "
      "FROM r JOIN members m "
      "ON m.public_id = r.m AND m.revoked_at IS NULL ORDER BY m.id FOR SHARE OF m "
      "ON CONFLICT (member_id) DO UPDATE SET repo = excluded.repo, branch = excluded.branch, "
      "files = excluded.files, lines = excluded.lines, reference = excluded.reference, "
      "unpushed = excluded.unpushed, seen = excluded.seen "
      "RETURNING member_id) "
      "SELECT m.public_id FROM w JOIN members m ON m.id = w.member_id",
      {rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  std::unordered_set<std::string> stored;
  for (int i = 0; i < written.count(); ++i) stored.insert(written.text(i, 0));
  return stored;
}

namespace {

constexpr const char* kReportColumns =
    "SELECT m.public_id, m.name, r.repo, r.branch, r.files, r.seen, r.lines, r.reference, "
    "r.unpushed FROM presence r "
    "JOIN members m ON m.id = r.member_id JOIN projects p ON p.id = m.project_id "
    "WHERE p.public_id = $1 AND m.revoked_at IS NULL";

Presence presence_of(const pg::Rows& rows, int i) {
  auto report = std::make_shared<Report>(report_of(rows, i));
  report->files = strings_from_json(report->files_json);
  report->path_keys = path_keys(report->files);
  return report;
}

}  // namespace

std::vector<Presence> PostgresStore::read_presence(pg::Connection& session,
                                                   const std::string& project_id) const {
  auto rows = session.run(kReportColumns, {project_id});
  std::vector<Presence> out;
  out.reserve(static_cast<std::size_t>(rows.count()));
  for (int i = 0; i < rows.count(); ++i) out.push_back(presence_of(rows, i));
  return out;
}

// The kept reports brought up to date: every member's seen time, and in full only the reports
// that the others' events marked stale and members the kept copy lacks. Kept reports stay the
// same objects, so that a member's repeated report still finds its own.
std::vector<Presence> PostgresStore::refresh_presence(
    pg::Connection& session, const std::string& project_id, const std::vector<Presence>& kept,
    const std::unordered_set<std::string>& stale) const {
  auto times = session.run(
      "SELECT m.public_id, r.seen FROM presence r "
      "JOIN members m ON m.id = r.member_id JOIN projects p ON p.id = m.project_id "
      "WHERE p.public_id = $1 AND m.revoked_at IS NULL",
      {project_id});
  std::unordered_map<std::string_view, const Presence*> by_member;
  for (const Presence& report : kept) by_member.emplace(report->member_id, &report);
  std::vector<Presence> out;
  nlohmann::json wanted = nlohmann::json::array();
  for (int i = 0; i < times.count(); ++i) {
    const std::string id = times.text(i, 0);
    const auto it = by_member.find(id);
    if (it == by_member.end() || stale.contains(id)) {
      wanted.push_back(id);
      continue;
    }
    const Presence& report = *it->second;
    report->seen_ms = std::max(report->seen_ms.get(), times.integer(i, 1));
    out.push_back(report);
  }
  if (!wanted.empty()) {
    const std::string only_these =
        std::string(kReportColumns) +
        " AND m.public_id IN (SELECT json_array_elements_text($2::json))";
    auto rows = session.run(only_these.c_str(), {project_id, wanted.dump()});
    for (int i = 0; i < rows.count(); ++i) out.push_back(presence_of(rows, i));
  }
  return out;
}

Outcome<std::vector<Presence>> PostgresStore::presence(const std::string& project_id) const {
  std::vector<Presence> kept;
  std::unordered_set<std::string> stale;
  std::uint64_t heard_before = 0;
  {
    const std::lock_guard lock(kept_mutex_);
    heard_before = heard_;
    const auto found = presence_.find(project_id);
    if (found != presence_.end()) {
      const auto marked = stale_.find(project_id);
      const bool any_stale = marked != stale_.end() && !marked->second.empty();
      const auto age = listening_ ? kPresenceAgeListening : kPresenceAge;
      if (!any_stale && Clock::now() - found->second.second <= age) return found->second.first;
      // Without the others' events, every report may be stale: all are read again.
      if (listening_) {
        kept = found->second.first;
        if (any_stale) stale = marked->second;
      }
    }
  }
  try {
    auto session = pool_.acquire();
    std::vector<Presence> out = kept.empty() ? read_presence(*session, project_id)
                                             : refresh_presence(*session, project_id, kept, stale);
    const std::lock_guard lock(kept_mutex_);
    // An event heard during the read may have made part of it stale: then it is not kept.
    if (heard_ == heard_before) {
      make_room(presence_);
      presence_.insert_or_assign(project_id, std::pair{out, Clock::now()});
      stale_.erase(project_id);
    }
    return out;
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::refresh_report(const MemberRecord& member, const Presence& last,
                                   std::int64_t seen_ms) {
  const std::lock_guard lock(kept_mutex_);
  const auto kept = presence_.find(member.project_id);
  if (kept == presence_.end()) return fail(Fault::not_found, "no kept report");
  if (const auto marked = stale_.find(member.project_id);
      marked != stale_.end() && marked->second.contains(member.id)) {
    return fail(Fault::not_found, "the kept report is stale");
  }
  const std::vector<Presence>& reports = kept->second.first;
  if (std::find(reports.begin(), reports.end(), last) == reports.end()) {
    return fail(Fault::not_found, "another report is kept");
  }
  last->seen_ms = seen_ms;
  seen_pending_.insert_or_assign(member.id, seen_ms);
  return done();
}

// Sightings wait in memory and go to the database with the next flush or read of the history, in
// one transaction: a report never waits for them, and a company's colliding members do not cost
// the database a transaction each.
Done PostgresStore::record_collisions(const std::string& project_id,
                                      const std::vector<CollisionSighting>& sightings,
                                      std::int64_t now_ms, std::int64_t continues_after_ms,
                                      std::size_t keep_episodes) {
  if (sightings.empty() || episodes_written_lately(project_id, sightings, now_ms)) return done();
  try {
    if (!project_known(project_id)) return fail(Fault::not_found, "no such project");
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
  const std::lock_guard lock(collisions_mutex_);
  for (const CollisionSighting& sighting : sightings) {
    pending_collisions_.add(project_id + '\n' + sighting.path, project_id, sighting, now_ms,
                            continues_after_ms, keep_episodes);
  }
  return done();
}

bool PostgresStore::project_known(const std::string& project_id) const {
  {
    const std::lock_guard lock(collisions_mutex_);
    if (known_projects_.contains(project_id)) return true;
  }
  auto session = pool_.acquire();
  if (session->run("SELECT 1 FROM projects WHERE public_id = $1", {project_id}).count() == 0) {
    return false;
  }
  const std::lock_guard lock(collisions_mutex_);
  make_room(known_projects_);
  known_projects_.insert(project_id);
  return true;
}

void PostgresStore::write_collisions() const {
  std::vector<PendingEpisodes<std::string>::Episode> pending;
  {
    const std::lock_guard lock(collisions_mutex_);
    pending = pending_collisions_.take();
  }
  if (pending.empty()) return;
  try {
    auto session = pool_.acquire();
    pg::Transaction tx(*session);
    // Episodes of one project are written in turn, whichever server saw them; projects are
    // locked in one order, so that servers writing together never wait on each other in a ring.
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& episode : pending) ids.push_back(episode.project);
    auto locked = session->run(
        "SELECT id, public_id FROM projects "
        "WHERE public_id IN (SELECT json_array_elements_text($1::json)) ORDER BY id FOR UPDATE",
        {ids.dump()});
    std::unordered_map<std::string, std::string> rowids;
    for (int i = 0; i < locked.count(); ++i) rowids.emplace(locked.text(i, 1), locked.text(i, 0));
    // Most sightings only move an open episode's time, its members unchanged: one statement for
    // all of those; the rest, one by one.
    nlohmann::json moves = nlohmann::json::array();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const auto& episode = pending[i];
      const auto rowid = rowids.find(episode.project);
      if (rowid == rowids.end()) continue;
      moves.push_back({{"i", i},
                       {"project", rowid->second},
                       {"path", episode.path},
                       {"members", names_json(episode.members)},
                       {"last", episode.last_ms},
                       {"after", episode.continues_after_ms}});
    }
    auto moved = session->run(
        "UPDATE collisions c SET last_seen = GREATEST(c.last_seen, v.last) "
        "FROM json_to_recordset($1::json) AS v(i bigint, project bigint, path text, members text, "
        "last bigint, after bigint) "
        "WHERE c.project_id = v.project AND c.path = v.path AND c.last_seen > v.after "
        "AND c.members = v.members RETURNING v.i",
        {moves.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    std::vector<bool> done_already(pending.size(), false);
    for (int i = 0; i < moved.count(); ++i) {
      done_already[static_cast<std::size_t>(moved.integer(i, 0))] = true;
    }
    std::unordered_map<std::string, std::size_t> grown;  // project rowid: its bound
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const auto& episode = pending[i];
      if (done_already[i]) continue;
      const auto rowid = rowids.find(episode.project);
      if (rowid == rowids.end()) continue;
      auto open_episode = session->run(
          "SELECT id, members FROM collisions WHERE project_id = $1 AND path = $2 "
          "AND last_seen > $3 ORDER BY last_seen DESC LIMIT 1",
          {rowid->second, episode.path, episode.continues_after_ms});
      if (open_episode.count() == 1) {
        const auto members =
            merge_names(strings_from_json(open_episode.text(0, 1)), episode.members);
        session->run(
            "UPDATE collisions SET members = $1, last_seen = GREATEST(last_seen, $2) WHERE id = $3",
            {names_json(members), episode.last_ms, open_episode.text(0, 0)});
      } else {
        session->run(
            "INSERT INTO collisions (project_id, path, members, first_seen, last_seen) "
            "VALUES ($1, $2, $3, $4, $5)",
            {rowid->second, episode.path, names_json(episode.members), episode.first_ms,
             episode.last_ms});
        grown[rowid->second] = episode.keep_episodes;
      }
    }
    // Past its bound a project loses its least recently seen episodes.
    for (const auto& [rowid, keep] : grown) {
      if (keep == 0) continue;
      session->run(
          "DELETE FROM collisions WHERE id IN (SELECT id FROM collisions WHERE project_id = $1 "
          "ORDER BY last_seen DESC, id DESC OFFSET $2)",
          {rowid, static_cast<std::int64_t>(std::min<std::size_t>(keep, INT64_MAX))});
    }
    tx.commit();
  } catch (const pg::Error&) {
    const std::lock_guard lock(collisions_mutex_);
    pending_collisions_.put_back(std::move(pending));
    throw;
  }
  const std::lock_guard lock(kept_mutex_);
  for (auto& episode : pending) {
    episodes_.note(std::move(episode.key), std::move(episode.members), episode.last_ms);
  }
}

Outcome<std::vector<CollisionEpisode>> PostgresStore::collisions(const std::string& project_id,
                                                                 std::int64_t since_ms,
                                                                 std::size_t limit) const {
  try {
    write_collisions();
    auto session = pool_.acquire();
    if (session->run("SELECT 1 FROM projects WHERE public_id = $1", {project_id}).count() == 0) {
      return fail(Fault::not_found, "no such project");
    }
    auto rows = session->run(
        "SELECT c.path, c.members, c.first_seen, c.last_seen FROM collisions c "
        "JOIN projects p ON p.id = c.project_id WHERE p.public_id = $1 AND c.last_seen >= $2 "
        "ORDER BY c.last_seen DESC, c.id DESC LIMIT $3",
        {project_id, since_ms, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))});
    std::vector<CollisionEpisode> episodes;
    for (int i = 0; i < rows.count(); ++i) {
      episodes.push_back({rows.text(i, 0), strings_from_json(rows.text(i, 1)), rows.integer(i, 2),
                          rows.integer(i, 3)});
    }
    return episodes;
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::drop_collisions(std::int64_t before_ms) {
  try {
    write_collisions();
    auto session = pool_.acquire();
    session->run("DELETE FROM collisions WHERE last_seen < $1", {before_ms});
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::trim_collisions(std::size_t keep_total) {
  try {
    write_collisions();
    auto session = pool_.acquire();
    const auto keep = static_cast<std::int64_t>(std::min<std::size_t>(keep_total, INT64_MAX));
    // Counting is cheap next to ordering every episode, which only a history past its bound
    // needs.
    if (session->run("SELECT count(*) FROM collisions").integer(0, 0) <= keep) return done();
    session->run(
        "DELETE FROM collisions WHERE id IN (SELECT id FROM collisions "
        "ORDER BY last_seen DESC, id DESC OFFSET $1)",
        {keep});
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::flush(std::int64_t now_ms) {
  // Reports are written as they come; what is left is the seen times of repeated reports and
  // dropping what has expired.
  constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
  if (auto written = write_seen_times(); !written) return written;
  try {
    write_collisions();
    auto session = pool_.acquire();
    session->run("DELETE FROM tokens WHERE kind = 'view' AND expires_at <= $1", {now_ms});
    session->run("DELETE FROM rate_windows WHERE start_ms < $1", {now_ms - kDayMs});
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
}

Done PostgresStore::write_seen_times() {
  std::unordered_map<std::string, std::int64_t> times;
  {
    const std::lock_guard lock(kept_mutex_);
    times.swap(seen_pending_);
  }
  if (times.empty()) return done();
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [id, seen] : times) rows.push_back({{"m", id}, {"seen", seen}});
  try {
    auto session = pool_.acquire();
    session->run(
        "UPDATE presence r SET seen = GREATEST(r.seen, v.seen) "
        "FROM json_to_recordset($1::json) AS v(m text, seen bigint) "
        "JOIN members m ON m.public_id = v.m AND m.revoked_at IS NULL WHERE r.member_id = m.id",
        {rows.dump()});
    return done();
  } catch (const pg::Error& error) {
    // Put back for the next flush, unless a newer time or report came meanwhile.
    const std::lock_guard lock(kept_mutex_);
    for (const auto& [id, seen] : times) seen_pending_.try_emplace(id, seen);
    return failure_of(error);
  }
}

std::unique_ptr<Limiter> PostgresStore::limiter(const std::string& name, std::uint32_t limit,
                                                std::int64_t window_ms) {
  return std::make_unique<PostgresLimiter>(pool_, name, limit, window_ms);
}

std::optional<TokenGrant> PostgresStore::kept_grant(std::string_view token_hash) const {
  const std::lock_guard lock(kept_mutex_);
  const auto kept = grants_.find(std::string(token_hash));
  const auto age = listening_ ? kGrantAgeListening : kGrantAge;
  if (kept == grants_.end() || Clock::now() - kept->second.second > age) return std::nullopt;
  return kept->second.first;
}

std::optional<std::vector<Presence>> PostgresStore::kept_presence(
    const std::string& project_id) const {
  const std::lock_guard lock(kept_mutex_);
  const auto kept = presence_.find(project_id);
  const auto age = listening_ ? kPresenceAgeListening : kPresenceAge;
  if (kept == presence_.end() || Clock::now() - kept->second.second > age) return std::nullopt;
  return kept->second.first;
}

// A report this server stored replaces its member's in the kept copy at once. A copy read
// after the write began is left as the database gave it.
void PostgresStore::keep_report(const MemberRecord& member, const Presence& stored,
                                Clock::time_point write_began) {
  const std::lock_guard lock(kept_mutex_);
  // A repeated report's time, noted before this one, must not be written over it.
  seen_pending_.erase(member.id);
  const auto kept = presence_.find(member.project_id);
  if (kept == presence_.end() || kept->second.second > write_began) return;
  std::vector<Presence> reports = kept->second.first;
  const auto same = std::find_if(reports.begin(), reports.end(),
                                 [&](const Presence& p) { return p->member_id == member.id; });
  if (same != reports.end()) {
    *same = std::move(stored);
  } else {
    reports.push_back(std::move(stored));
  }
  kept->second.first = std::move(reports);
}

// Servers whose kept reports differ in age see the same episode with more and fewer members in
// turn; that alone rewrites nothing.
bool PostgresStore::episodes_written_lately(const std::string& project_id,
                                            const std::vector<CollisionSighting>& sightings,
                                            std::int64_t now_ms) const {
  const std::lock_guard lock(kept_mutex_);
  return std::all_of(sightings.begin(), sightings.end(), [&](const CollisionSighting& sighting) {
    return episodes_.covers(project_id + '\n' + sighting.path, sighting.members, now_ms);
  });
}

Outcome<BoardExport> PostgresStore::export_data() const {
  BoardExport out;
  try {
    auto session = pool_.acquire();
    pg::Transaction tx(*session);
    session->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    auto projects = session->run("SELECT public_id, repo, created_at FROM projects ORDER BY id");
    for (int i = 0; i < projects.count(); ++i) {
      out.projects.push_back({projects.text(i, 0), projects.text(i, 1), projects.integer(i, 2)});
    }
    auto members = session->run(
        "SELECT m.public_id, p.public_id, m.name, m.role, m.created_at, m.revoked_at "
        "FROM members m JOIN projects p ON p.id = m.project_id ORDER BY m.id");
    for (int i = 0; i < members.count(); ++i) {
      out.members.push_back({{members.text(i, 0), members.text(i, 1), members.text(i, 2),
                              role_of(members.text(i, 3))},
                             members.integer(i, 4),
                             members.integer(i, 5)});
    }
    auto tokens = session->run(
        "SELECT t.hash, m.public_id, t.kind, t.expires_at FROM tokens t "
        "JOIN members m ON m.id = t.member_id");
    for (int i = 0; i < tokens.count(); ++i) {
      out.tokens.push_back({tokens.bytes(i, 0), tokens.text(i, 1), kind_of(tokens.text(i, 2)),
                            tokens.integer(i, 3)});
    }
    auto invites = session->run(
        "SELECT i.hash, p.public_id, i.created_at, i.expires_at, i.used_at, m.public_id "
        "FROM invites i JOIN projects p ON p.id = i.project_id "
        "LEFT JOIN members m ON m.id = i.used_by");
    for (int i = 0; i < invites.count(); ++i) {
      out.invites.push_back({invites.bytes(i, 0), invites.text(i, 1), invites.integer(i, 2),
                             invites.integer(i, 3), invites.integer(i, 4), invites.text(i, 5)});
    }
    auto reports = session->run(
        "SELECT m.public_id, m.name, r.repo, r.branch, r.files, r.seen, r.lines, r.reference, "
        "r.unpushed FROM presence r JOIN members m ON m.id = r.member_id");
    for (int i = 0; i < reports.count(); ++i) out.reports.push_back(report_of(reports, i));
    tx.commit();
  } catch (const pg::Error& error) {
    return failure_of(error);
  }
  return out;
}

Done PostgresStore::import_data(const BoardExport& data) {
  try {
    auto session = pool_.acquire();
    pg::Transaction tx(*session);
    // No server may write while the board moves in.
    session->exec("LOCK TABLE projects, members, tokens, invites, presence IN EXCLUSIVE MODE");
    if (session->run("SELECT 1 FROM projects LIMIT 1").count() > 0) {
      return fail(Fault::bad_request, "the target database already holds a board");
    }
    std::unordered_map<std::string, std::string> project_rowids;
    std::unordered_map<std::string, std::string> member_rowids;
    for (const BoardExport::Project& row : data.projects) {
      auto id = session->run(
          "INSERT INTO projects (public_id, repo, created_at) VALUES ($1, $2, $3) RETURNING id",
          {row.id, row.repo, row.created_at_ms});
      project_rowids[row.id] = id.text(0, 0);
    }
    for (const BoardExport::Member& row : data.members) {
      auto id = session->run(
          "INSERT INTO members (public_id, project_id, name, role, created_at, revoked_at) "
          "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
          {row.record.id, project_rowids.at(row.record.project_id), row.record.name,
           role_text(row.record.role), row.created_at_ms, optional_time(row.revoked_at_ms)});
      member_rowids[row.record.id] = id.text(0, 0);
    }
    for (const BoardExport::Token& row : data.tokens) {
      session->run("INSERT INTO tokens (hash, member_id, kind, expires_at) VALUES ($1,$2,$3,$4)",
                   {Param::bytes(row.hash), member_rowids.at(row.member_id), kind_text(row.kind),
                    optional_time(row.expires_at_ms)});
    }
    for (const BoardExport::Invite& row : data.invites) {
      session->run(
          "INSERT INTO invites (hash, project_id, created_at, expires_at, used_at, used_by) "
          "VALUES ($1, $2, $3, $4, $5, $6)",
          {Param::bytes(row.hash), project_rowids.at(row.project_id), row.created_at_ms,
           row.expires_at_ms, optional_time(row.used_at_ms),
           row.used_by.empty() ? Param::null() : Param(member_rowids.at(row.used_by))});
    }
    for (const Report& row : data.reports) {
      session->run(
          "INSERT INTO presence (member_id, repo, branch, files, seen, lines, reference, "
          "unpushed) VALUES ($1,$2,$3,$4,$5,$6,$7,$8)",
          {member_rowids.at(row.member_id), row.repo, row.branch, row.files_json, row.seen_ms.get(),
           optional_text(row.lines_json), optional_text(row.reference),
           optional_text(row.unpushed_json)});
    }
    tx.commit();
    return done();
  } catch (const pg::Error& error) {
    return failure_of(error);
  } catch (const std::out_of_range&) {
    return fail(Fault::bad_request, "the source database refers to rows it does not hold");
  }
}

}  // namespace tarnwick::board
