#pragma once

#include <memory>
#include <string>

#include "postgres-connection.h"
#include "store.h"

namespace tarnwick::board {

// The store in a PostgreSQL database that several board servers may share. Nothing is kept in
// memory between calls: every answer reads the database, so a write through one server is seen
// by the others at once, and database outages come back as unavailable.
class PostgresStore final : public Store {
 public:
  // Connects and brings the schema up to date, once across servers starting together.
  static Outcome<std::unique_ptr<PostgresStore>> open(const std::string& uri, std::size_t sessions);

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
  Outcome<std::vector<Presence>> presence(const std::string& project_id) const override;
  Done record_collisions(const std::string& project_id,
                         const std::vector<CollisionSighting>& sightings, std::int64_t now_ms,
                         std::int64_t continues_after_ms) override;
  Outcome<std::vector<CollisionEpisode>> collisions(const std::string& project_id,
                                                    std::int64_t since_ms,
                                                    std::size_t limit) const override;
  Done drop_collisions(std::int64_t before_ms) override;
  Done flush(std::int64_t now_ms) override;
  std::unique_ptr<Limiter> limiter(const std::string& name, std::uint32_t limit,
                                   std::int64_t window_ms) override;
  Outcome<Snapshot> export_data() const override;
  Done import_data(const Snapshot& snapshot) override;
  std::size_t blocking_calls() const override { return pool_.size(); }

 private:
  PostgresStore(const std::string& uri, std::size_t sessions) : pool_(uri, sessions) {}
  void migrate();

  mutable pg::Pool pool_;
};

}  // namespace tarnwick::board
