#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event-hub.h"
#include "outcome.h"

namespace tarnwick::board {

enum class Role { owner, member };

// A member token works for every call; a view token only for reading the board.
enum class TokenKind { member, view };

// Ids are opaque texts chosen by the service; how a store keys its rows stays inside it.
struct MemberRecord {
  std::string id;
  std::string project_id;
  std::string name;
  Role role = Role::member;
};

struct TokenGrant {
  MemberRecord member;
  TokenKind kind = TokenKind::member;
  std::int64_t expires_at_ms = 0;  // 0: never
};

// When a report was last seen. A report that repeats the member's last one moves the kept
// report's time forward in place, while others may be reading it.
class SeenTime {
 public:
  SeenTime(std::int64_t ms = 0) : ms_(ms) {}  // NOLINT: converts like the number it holds
  SeenTime(const SeenTime& other) : ms_(other.get()) {}
  SeenTime& operator=(const SeenTime& other) { return *this = other.get(); }
  SeenTime& operator=(std::int64_t ms) {
    ms_.store(ms, std::memory_order_relaxed);
    return *this;
  }
  operator std::int64_t() const { return get(); }  // NOLINT
  std::int64_t get() const { return ms_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> ms_;
};

// A path's place in a report's sorted list of path hashes.
struct PathKey {
  std::uint64_t hash = 0;
  std::uint32_t index = 0;  // into Report::files
  auto operator<=>(const PathKey&) const = default;
};

// A member's latest report as the server keeps it.
struct Report {
  std::string member_id;  // the reporting member's id and name, as its grant gives them: the
  std::string name;       // service fills both in before the report reaches a store
  std::string repo;
  std::string branch;
  std::vector<std::string> files;
  // `files` as a JSON array text, made once when the report arrives: peer answers and the
  // stored copy reuse it instead of writing the list again for every reader.
  std::string files_json;
  // The report's "lines" member as the board passes it on: a compact JSON object of each
  // file's base blob and hunks, paths ascending; empty when the report had none.
  std::string lines_json;
  // The reader's entries of "lines" (path, compact JSON of the entry), for the service to
  // join into lines_json once it knows which paths it keeps; empty after that.
  std::vector<std::pair<std::string, std::string>> lines;
  // The commit the report's line ranges are taken against (40 or 64 hex digits); empty when the
  // report did not name one.
  std::string reference;
  // The paths changed only in local commits not yet pushed, as the reader found them, for the
  // service to cap; nullopt when the report had no "unpushed". Stores keep unpushed_json alone.
  std::optional<std::vector<std::string>> unpushed;
  // The capped `unpushed` as a JSON array text, made once like files_json; empty when the
  // report had no "unpushed" ("[]" when it had an empty one).
  std::string unpushed_json;
  // `files` hashed and sorted, made once by the service, so that finding the paths two reports
  // share is a merge of numbers; empty in reports read back from a store.
  std::vector<PathKey> path_keys;
  mutable SeenTime seen_ms;
};

// A member's latest report, shared read-only with everyone reading it.
using Presence = std::shared_ptr<const Report>;

struct NewProject {
  std::string project_id;
  std::string repo;
  MemberRecord owner;
  std::string owner_token_hash;
  std::string invite_hash;
  std::int64_t invite_expires_at_ms = 0;
  std::int64_t now_ms = 0;
};

struct Redemption {
  std::string invite_hash;
  std::string member_id;
  std::string name;  // as asked for; the store makes it distinct within the project
  std::string token_hash;
  std::int64_t now_ms = 0;
};

struct Redeemed {
  MemberRecord member;
  std::string repo;
};

// Counts events per key in fixed windows, for the limits on guessing and on creating projects.
// A store shared by several servers counts for all of them.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Seconds until the key may act again, or 0 when it is under its limit now.
  virtual Outcome<int> retry_after_s(const std::string& key, std::int64_t now_ms) = 0;
  virtual Done record(const std::string& key, std::int64_t now_ms) = 0;
  // Records the event unless the key is over its limit; answers as retry_after_s.
  virtual Outcome<int> acquire(const std::string& key, std::int64_t now_ms) = 0;
};

// Everything a board keeps, for moving it from one store to another. Revoked members stay, so
// that their ids are never handed out again; hashes are the raw digests.
struct BoardExport {
  struct Project {
    std::string id;
    std::string repo;
    std::int64_t created_at_ms = 0;
  };
  struct Member {
    MemberRecord record;
    std::int64_t created_at_ms = 0;
    std::int64_t revoked_at_ms = 0;  // 0: active
  };
  struct Token {
    std::string hash;
    std::string member_id;
    TokenKind kind = TokenKind::member;
    std::int64_t expires_at_ms = 0;
  };
  struct Invite {
    std::string hash;
    std::string project_id;
    std::int64_t created_at_ms = 0;
    std::int64_t expires_at_ms = 0;
    std::int64_t used_at_ms = 0;  // 0: open
    std::string used_by;          // member id
  };
  std::vector<Project> projects;
  std::vector<Member> members;  // in the order they joined
  std::vector<Token> tokens;
  std::vector<Invite> invites;
  // member_id, repo, branch, files_json, lines_json, reference, unpushed_json and seen_ms
  std::vector<Report> reports;
};

// A path that several active members of a project have changed, seen at one moment.
struct CollisionSighting {
  std::string path;
  std::vector<std::string> members;  // names, sorted, no repeats
};

// One stretch of time during which a path stayed in collision.
struct CollisionEpisode {
  std::string path;
  std::vector<std::string> members;  // every name seen in it, sorted
  std::int64_t first_seen_ms = 0;
  std::int64_t last_seen_ms = 0;
};

// Durable state (projects, members, token and invite hashes) and each member's latest report.
// Tokens and invite codes reach a store only as SHA-256 digests. Every method is thread-safe.
// A store on a database server answers unavailable while that server cannot be reached.
class Store {
 public:
  virtual ~Store() = default;

  // The project, its owner, the owner's token and a first invite, all or nothing.
  virtual Done create_project(const NewProject& project) = 0;

  // Uses up an invite that is unused and not expired at now_ms and adds the member with its
  // token, all or nothing; of racing redemptions of one invite exactly one succeeds.
  // not_found when there is no such invite.
  virtual Outcome<Redeemed> redeem_invite(const Redemption& redemption) = 0;

  virtual Done add_invite(const std::string& project_id, const std::string& invite_hash,
                          std::int64_t expires_at_ms, std::int64_t now_ms) = 0;

  // The grant of a token of an active member; expiry is the caller's to check. not_found when
  // there is no such token.
  virtual Outcome<TokenGrant> find_token(std::string_view token_hash) const = 0;

  virtual Outcome<std::string> project_repo(const std::string& project_id) const = 0;

  // Active members in the order they joined, the owner first.
  virtual Outcome<std::vector<MemberRecord>> members(const std::string& project_id) const = 0;

  virtual Done add_view_token(const std::string& member_id, const std::string& token_hash,
                              std::int64_t expires_at_ms) = 0;

  // Swaps a member token for a new one only while the old one is still valid (not_found
  // otherwise), so that of two racing swaps of one token exactly one succeeds.
  virtual Done replace_token(const std::string& old_hash, const std::string& new_hash) = 0;

  // Ends an active member's access at once: its tokens stop working and its report is dropped.
  // not_found when the project has no such active member.
  virtual Done revoke_member(const std::string& project_id, const std::string& member_id,
                             std::int64_t now_ms) = 0;

  // Keeps the member's latest report only while the member is active, atomically with
  // revoke_member: a report racing a revoke is either dropped by it or refused (not_found).
  // `report` is kept as given (member_id and name included). What an answer promises differs:
  // the SQLite store answers from memory and writes the latest reports out at the next flush(),
  // so a crash loses the reports of the last second or so; the PostgreSQL store answers once
  // the report is committed, and loses none.
  virtual Done put_report(const MemberRecord& member, Report report) = 0;

  // A report that repeats the member's last one: moves `last`, the report the store keeps for
  // the member, to seen_ms, without writing anything else. not_found when `last` is no longer
  // what the store keeps for an active member (a newer report, through another server too, or a
  // revoke came): the caller then puts the report in full. The time reaches the database at the
  // next flush(), so a crash may take a member's seen time back by a second or so, never its
  // report; on a store shared by several servers, the others see the time within seconds.
  virtual Done refresh_report(const MemberRecord& member, const Presence& last,
                              std::int64_t seen_ms) = 0;

  // The latest report of each active member of the project that has reported.
  virtual Outcome<std::vector<Presence>> presence(const std::string& project_id) const = 0;

  // For each sighting, extends the project's episode of that path when it was last seen after
  // continues_after_ms (its last_seen becomes now_ms, new members join it); otherwise starts a
  // new episode at now_ms. All or nothing. A store may skip rewriting an episode that it wrote
  // less than ten seconds of now_ms before with the same members, so last_seen may lag now_ms
  // by up to ten seconds. The project then keeps at most `keep_episodes` episodes: the least
  // recently seen go first (the bound holds once the new ones are written, which a store may do a
  // moment later).
  virtual Done record_collisions(const std::string& project_id,
                                 const std::vector<CollisionSighting>& sightings,
                                 std::int64_t now_ms, std::int64_t continues_after_ms,
                                 std::size_t keep_episodes) = 0;

  // The project's episodes last seen at or after since_ms, the most recently seen first, at
  // most `limit` of them.
  virtual Outcome<std::vector<CollisionEpisode>> collisions(const std::string& project_id,
                                                            std::int64_t since_ms,
                                                            std::size_t limit) const = 0;

  // Deletes every episode, of every project, last seen before before_ms.
  virtual Done drop_collisions(std::int64_t before_ms) = 0;

  // Keeps at most `keep_total` episodes over all projects: the least recently seen go first.
  virtual Done trim_collisions(std::size_t keep_total) = 0;

  // Whether the store can answer now: a query reaches its database (unavailable, with the
  // cause, when it cannot).
  virtual Done check() const = 0;

  // Makes recent reports durable and drops view tokens expired at now_ms.
  virtual Done flush(std::int64_t now_ms) = 0;

  // A limiter of `limit` events per key and `window_ms`; `name` tells limiters apart in a
  // shared store. A limit of 0 turns it off.
  virtual std::unique_ptr<Limiter> limiter(const std::string& name, std::uint32_t limit,
                                           std::int64_t window_ms) = 0;

  // The whole board, for migrate-db.
  virtual Outcome<BoardExport> export_data() const = 0;
  // Fills an empty store; refuses (bad_request) one that holds a project.
  virtual Done import_data(const BoardExport& data) = 0;

  // Passes an event to the other servers sharing this store; a store only one server uses has
  // nobody to tell.
  virtual Done publish(const BoardEvent&) { return done(); }
  // Calls `handler`, on a thread of the store's, with each event another server published,
  // after dropping whatever this server kept that the event makes stale. `missed`, when given,
  // runs there each time the store listens again after a break, during which events may have
  // been missed.
  virtual void subscribe(std::function<void(const BoardEvent&)>,
                         std::function<void()> missed = nullptr) {
    (void)missed;
  }

  // How many calls may usefully wait at once on a database server, off the I/O threads;
  // 0 for a store that answers from memory and is called in place.
  virtual std::size_t blocking_calls() const { return 0; }
};

}  // namespace tarnwick::board
