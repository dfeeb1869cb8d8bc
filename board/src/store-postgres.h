#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pending-episodes.h"
#include "postgres-connection.h"
#include "store.h"

namespace tarnwick::board {

// The store in a PostgreSQL database that several board servers may share. Writes go to the
// database before they are answered; reports that arrive together are written as one batch.
// Token grants and each project's reports that this server read are kept, so that a team's
// report and peer-query traffic does not read the database at every request: writes through
// this server update them at once; while the listener hears the other servers' events, their
// revokes and rotations end kept grants and their changed reports mark those stale as soon as
// the events arrive, and the rest is read again only for its seen times, every ten seconds.
// Without the listener, kept copies last a fraction of a second (half a second at most).
// Database outages come back as unavailable.
class PostgresStore final : public Store {
 public:
  // Connects and brings the schema up to date, once across servers starting together.
  static Outcome<std::unique_ptr<PostgresStore>> open(const std::string& uri, std::size_t sessions,
                                                      const std::string& password = {});
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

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
  // Events travel as NOTIFY on one channel; each server LISTENs on a session of its own.
  Done publish(const BoardEvent& event) override;
  void subscribe(std::function<void(const BoardEvent&)> handler,
                 std::function<void()> missed = nullptr) override;
  std::size_t blocking_calls() const override { return pool_.size(); }

 private:
  PostgresStore(const std::string& uri, std::size_t sessions, const std::string& password);
  void migrate();
  void listen_loop();
  void hear(std::string_view payload);

  using Clock = std::chrono::steady_clock;
  template <typename T>
  using Kept = std::unordered_map<std::string, std::pair<T, Clock::time_point>>;

  std::optional<TokenGrant> kept_grant(std::string_view token_hash) const;
  std::optional<std::vector<Presence>> kept_presence(const std::string& project_id) const;
  void keep_report(const MemberRecord& member, const Presence& stored,
                   Clock::time_point write_began);
  std::vector<Presence> read_presence(pg::Connection& session, const std::string& project_id) const;
  std::vector<Presence> refresh_presence(pg::Connection& session, const std::string& project_id,
                                         const std::vector<Presence>& kept,
                                         const std::unordered_set<std::string>& stale) const;
  // Writes the seen times of repeated reports noted since the last call.
  Done write_seen_times();
  std::uint64_t heard_now() const {
    const std::lock_guard lock(kept_mutex_);
    return heard_;
  }
  struct QueuedReport {
    const MemberRecord* member;
    Presence report;
    std::optional<Done> outcome = std::nullopt;
    std::condition_variable turn = {};  // its batch is written, or it may write the next
  };
  std::vector<Done> write_reports(const std::vector<QueuedReport*>& batch);
  // Writes rows of {m, repo, branch, files, lines, reference, unpushed, seen} in one statement;
  // answers the ids of the members whose row went in. Throws pg::Error.
  std::unordered_set<std::string> write_report_rows(const nlohmann::json& rows);
  // Whether the project exists; read once, then known. Throws pg::Error.
  bool project_known(const std::string& project_id) const;
  // Writes the sightings gathered since the last call, in one transaction. Throws pg::Error.
  void write_collisions() const;
  bool episodes_written_lately(const std::string& project_id,
                               const std::vector<CollisionSighting>& sightings,
                               std::int64_t now_ms) const;

  mutable pg::Pool pool_;
  const std::string server_id_;  // tells this server's own notifications from the others'
  std::function<void(const BoardEvent&)> handler_;
  std::function<void()> missed_;
  std::atomic<bool> stop_listening_{false};
  std::atomic<bool> listening_{false};  // the listener holds LISTEN: others' events reach us
  std::thread listener_;
  std::mutex batch_mutex_;
  std::vector<QueuedReport*> queued_;  // waiting for the next batch
  bool writing_ = false;               // a batch is being written

  mutable std::mutex kept_mutex_;
  mutable Kept<TokenGrant> grants_;               // by token hash
  mutable Kept<std::vector<Presence>> presence_;  // by project id
  // By project id: members whose kept report another server's event made stale.
  mutable std::unordered_map<std::string, std::unordered_set<std::string>> stale_;
  std::uint64_t heard_ = 0;  // events heard (and listens begun), for reads racing them
  // By member id: seen times of repeated reports, for the next flush.
  std::unordered_map<std::string, std::int64_t> seen_pending_;
  // By project id and path: the episodes written lately (under kept_mutex_), and the sightings
  // waiting for the next write (under collisions_mutex_).
  mutable WrittenEpisodes episodes_{20'000};
  mutable std::mutex collisions_mutex_;
  mutable PendingEpisodes<std::string> pending_collisions_;
  mutable std::unordered_set<std::string> known_projects_;
};

}  // namespace tarnwick::board
