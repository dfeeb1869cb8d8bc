#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "collision-history.h"
#include "event-hub.h"
#include "outcome.h"
#include "store.h"

namespace tarnwick::board {

// Shared paths of one report recorded in the collision history at most (the first by path).
inline constexpr std::size_t kHistoryPathsPerReport = 1000;

// The rules' tunable numbers; the command line sets them.
struct Policy {
  std::int64_t invite_ttl_ms = 7LL * 24 * 3600 * 1000;
  std::int64_t view_token_ttl_ms = 3600LL * 1000;
  std::int64_t peer_window_ms = 60LL * 1000;
  std::size_t max_files = 10000;
  std::size_t max_report_bytes = 1024 * 1024;        // of paths kept of one report
  std::uint32_t join_failures_per_address = 20;      // a minute
  std::uint32_t join_failures_total = 1000;          // an hour
  std::uint32_t projects_per_address = 30;           // a minute
  std::int64_t history_ms = 7LL * 24 * 3600 * 1000;  // 0: no collision history kept
  std::uint32_t history_episodes = 10000;  // kept per project; past it the least recent go
  // Kept over all projects together, about 200 bytes each with their indexes: one address
  // can make a full project's worth of episodes every few seconds.
  std::uint32_t history_total = 500000;
};

// Whoever a request's token stands for.
struct Caller {
  TokenGrant grant;
  std::string token_hash;
};

struct CreatedProject {
  std::string token;
  std::string repo;
  std::string code;
};

struct Joined {
  std::string token;
  std::string user;
  std::string repo;
};

struct MemberView {
  std::string user;
  Role role = Role::member;
  bool me = false;
  std::string public_id;  // the member's public id; the API calls it "hash"
};

struct MemberList {
  std::vector<MemberView> members;
  bool you_are_owner = false;
};

struct BoardMember {
  std::string user;
  std::shared_ptr<const Report> report;  // null until the member has reported
  bool active = false;                   // reported within the peer window
};

struct HistoryView {
  std::int64_t days = 0;
  std::int64_t now_ms = 0;
  std::vector<CollisionEpisode> episodes;  // the latest first
  std::vector<FileCount> files;            // the paths most often in collision
};

struct BoardView {
  std::string repo;
  std::vector<BoardMember> members;
  std::int64_t now_ms = 0;
};

// `reason` may be told to anyone who asks; `cause` (addresses, database messages) is for the log.
struct NotReady {
  std::string reason;
  std::string cause;
};

// The rules: who may do what, limits and expiry. Knows nothing of HTTP.
class Service {
 public:
  // `hub`, when given, hears of every change that open event streams must learn of.
  Service(Store& store, const Clock& clock, Policy policy, EventHub* hub = nullptr);

  // `client` is the caller's address, the key of the per-address limits.
  Outcome<CreatedProject> create_project(const std::string& client, const std::string& repo,
                                         const std::string& user);
  // Names are kept in NFC after the checks of member_name(), so look-alikes compare equal.
  Outcome<Joined> join(const std::string& client, std::string_view code, const std::string& user);

  // unauthorized for a missing, unknown, revoked, rotated or expired token.
  Outcome<Caller> authenticate(std::string_view token) const;

  // Whether the stream's token still works (true too when the store cannot tell now).
  bool holds_token(const StreamHolder& holder) const;

  // Everything but board() needs a member token; a view token gets forbidden.
  Outcome<MemberList> members(const Caller& caller) const;
  Done revoke(const Caller& caller, const std::string& member_id);
  Outcome<std::string> new_invite(const Caller& caller);
  Outcome<std::string> new_view_token(const Caller& caller);
  Outcome<std::string> rotate(const Caller& caller);
  // `digest`, when given, is the SHA-256 of the report's body as it came: a later body with
  // the same digest repeats it, and repeat_report() takes it without reading it again.
  Done report(const Caller& caller, Report report, std::string digest = {});
  // A report whose body repeats, byte for byte, the member's last one that this server took
  // (same digest): its seen time moves, and nothing is read, parsed or written again but the
  // time. nullopt when it is no such report, or the store keeps another one now; the caller
  // then reads the body and calls report().
  std::optional<Done> repeat_report(const Caller& caller, const std::string& digest);
  // An event another server published: what this server remembers of the project is stale.
  void heard(const BoardEvent& event);
  Outcome<std::vector<Presence>> peers(const Caller& caller, std::string_view repo) const;
  Outcome<BoardView> board(const Caller& caller) const;
  // The caller's project's collision history; `repo`, when given, must be that project's
  // (not_found otherwise). Member and view tokens alike.
  Outcome<HistoryView> history(const Caller& caller, const std::string* repo) const;

  // Writes recent reports out; the server calls it about once a second and at shutdown.
  Done flush();

  // Why this server cannot do its work now, if it cannot: the store does not answer or takes
  // no writes, or the latest write-out of reports failed, or the latest report could not be
  // written (within the last 30 s).
  std::optional<NotReady> not_ready() const;

 private:
  Outcome<std::string> issue_invite(const std::string& project_id);
  void record_collisions(const MemberRecord& member, const Report& report,
                         std::vector<CollisionSighting> sightings);
  Done drop_old_collisions(std::int64_t now_ms);
  // Holds the whole history to policy_.history_total episodes, once it has grown.
  Done bound_collisions();
  void announce(const BoardEvent& event);

  // What this server answered a member's latest report with.
  struct ReportMemo {
    std::string digest;  // of the body
    Presence stored;     // the report as the store keeps it
    // The collisions it was last found in, valid while the project's version stays and until
    // the first teammate among them may have left the peer window.
    std::vector<CollisionSighting> sightings;
    std::uint64_t project_version = 0;
    std::int64_t sightings_until_ms = 0;
    std::int64_t recorded_ms = 0;  // when the sightings last went to the history
  };
  void remember(const MemberRecord& member, std::string digest, std::size_t content,
                std::vector<CollisionSighting> sightings, std::uint64_t version,
                std::int64_t until_ms, std::int64_t now_ms);
  void repeat_collisions(const MemberRecord& member, std::int64_t now_ms);
  std::uint64_t project_version(const std::string& project_id) const;
  void bump(const std::string& project_id);
  void forget(const std::string& member_id);

  mutable std::mutex memo_mutex_;
  std::unordered_map<std::string, ReportMemo> memos_;        // by member id
  std::unordered_map<std::string, std::uint64_t> versions_;  // by project id: changes seen

  Store& store_;
  const Clock& clock_;
  const Policy policy_;
  EventHub* const hub_;
  std::unique_ptr<Limiter> join_failures_by_address_;
  std::unique_ptr<Limiter> join_failures_total_;
  std::unique_ptr<Limiter> join_failed_within_hour_;  // addresses with a failed join in the hour
  std::unique_ptr<Limiter> projects_by_address_;
  std::atomic<std::int64_t> next_history_prune_ms_{0};
  // Episodes were stored since the history was last held to its total bound (at first: an
  // earlier run may have kept more).
  std::atomic<bool> history_grew_{true};
  // Counts the reports whose write failed since the last one that went through: past a few,
  // the server is not ready for a while.
  void note_report_write(const Done& stored, std::int64_t at_ms);
  static constexpr int kReportFailuresInARow = 3;
  static constexpr std::int64_t kReportFailureMs = 30'000;

  mutable std::mutex flush_mutex_;
  std::string flush_failure_;   // of the latest write-out; empty when it succeeded
  int report_failures_ = 0;     // in a row
  std::string report_failure_;  // the latest failure's cause, at report_failure_ms_
  std::int64_t report_failure_ms_ = 0;
};

}  // namespace tarnwick::board
