#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db-lock.h"
#include "pending-episodes.h"
#include "presence-map.h"
#include "store.h"

namespace tarnwick::board {

// The store in one SQLite file (WAL, synchronous=NORMAL). Durable state is written through at
// once and mirrored in memory for reads; reports live in memory and reach the file at flush().
class SqliteStore final : public Store {
 public:
  // Opens or creates the database and brings its schema up to date.
  static Outcome<std::unique_ptr<SqliteStore>> open(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Done create_project(const NewProject& project) override;
  Outcome<Redeemed> redeem_invite(const Redemption& redemption) override;
  Done add_invite(const std::string& project_id, const std::string& invite_hash,
                  std::int64_t expires_at_ms, std::int64_t now_ms) override;
  Outcome<TokenGrant> find_token(std::string_view token_hash) const override;
  Outcome<std::string> project_repo(const std::string& project_id) const override;
  Outcome<std::vector<MemberRecord>> members(const std::string& project_id) const override;
  Done add_view_token(const std::string& member_id, const std::string& token_hash,
                      std::int64_t expires_at_ms) override;
  Done replace_token(const std::string& old_hash, const std::string& new_hash) override;
  Done revoke_member(const std::string& project_id, const std::string& member_id,
                     std::int64_t now_ms) override;
  Done put_report(const MemberRecord& member, Report report) override;
  Done refresh_report(const MemberRecord& member, const Presence& last,
                      std::int64_t seen_ms) override;
  Outcome<std::vector<Presence>> presence(const std::string& project_id) const override;
  Done record_collisions(const std::string& project_id,
                         const std::vector<CollisionSighting>& sightings, std::int64_t now_ms,
                         std::int64_t continues_after_ms, std::size_t keep_episodes) override;
  Outcome<std::vector<CollisionEpisode>> collisions(const std::string& project_id,
                                                    std::int64_t since_ms,
                                                    std::size_t limit) const override;
  Done drop_collisions(std::int64_t before_ms) override;
  Done trim_collisions(std::size_t keep_total) override;
  Done check() const override;
  Done flush(std::int64_t now_ms) override;
  std::unique_ptr<Limiter> limiter(const std::string& name, std::uint32_t limit,
                                   std::int64_t window_ms) override;
  Outcome<BoardExport> export_data() const override;
  Done import_data(const BoardExport& data) override;

 private:
  struct ProjectRow {
    std::int64_t rowid = 0;
    std::string repo;
  };
  struct MemberRow {
    std::int64_t rowid = 0;
    std::int64_t project_rowid = 0;
    MemberRecord record;
  };
  struct TokenRow {
    std::string member_id;
    TokenKind kind = TokenKind::member;
    std::int64_t expires_at_ms = 0;
  };

  SqliteStore(sqlite3* db, DbFileLock lock, std::string path)
      : db_(db), lock_(std::move(lock)), path_(std::move(path)) {}
  void migrate();
  void load();
  void insert_token(const std::string& hash, std::int64_t member_rowid, TokenKind kind,
                    std::int64_t expires_at_ms);

  std::optional<std::int64_t> project_rowid(const std::string& project_id) const;
  // Writes the sightings gathered since the last call; db_mutex_ must be held.
  void write_collisions() const;

  sqlite3* db_;
  // Closed after db_: closing a descriptor of the file would drop SQLite's own locks on it.
  DbFileLock lock_;
  // The database's name and the file it named at opening: a file deleted or replaced under
  // the board takes its writes to where nobody will find them.
  const std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // Held for every use of db_: one transaction at a time. Taken before cache_mutex_.
  mutable std::mutex db_mutex_;
  mutable std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, ProjectRow> projects_;  // by project id
  std::unordered_map<std::string, MemberRow> members_;    // active members, by member id
  std::unordered_map<std::string, TokenRow> tokens_;      // by token digest
  PresenceMap presence_;
  mutable std::mutex collisions_mutex_;  // taken after db_mutex_ when both are
  // Sightings reach the file with the next flush or read of the history; keyed by project
  // rowid and path.
  mutable PendingEpisodes<std::int64_t> pending_collisions_;
  mutable WrittenEpisodes written_episodes_{200'000};
};

}  // namespace tarnwick::board
