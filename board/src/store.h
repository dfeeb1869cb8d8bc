#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A member's latest report as the server keeps it.
struct Report {
  std::string member_id;  // the reporting member; the store fills both in
  std::string name;       // that member's name as the server keeps it
  std::string repo;
  std::string branch;
  std::vector<std::string> files;
  // `files` as a JSON array text, made once when the report arrives: peer answers and the
  // stored copy reuse it instead of writing the list again for every reader.
  std::string files_json;
  std::int64_t seen_ms = 0;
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

  // The grant of a token of an active member; expiry is the caller's to check.
  virtual std::optional<TokenGrant> find_token(std::string_view token_hash) const = 0;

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

  virtual void put_report(const MemberRecord& member, Report report) = 0;

  // The latest report of each active member of the project that has reported.
  virtual std::vector<Presence> presence(const std::string& project_id) const = 0;

  // For each sighting, extends the project's episode of that path when it was last seen after
  // continues_after_ms (its last_seen becomes now_ms, new members join it); otherwise starts a
  // new episode at now_ms. All or nothing.
  virtual Done record_collisions(const std::string& project_id,
                                 const std::vector<CollisionSighting>& sightings,
                                 std::int64_t now_ms, std::int64_t continues_after_ms) = 0;

  // The project's episodes last seen at or after since_ms, the most recently seen first, at
  // most `limit` of them.
  virtual Outcome<std::vector<CollisionEpisode>> collisions(const std::string& project_id,
                                                            std::int64_t since_ms,
                                                            std::size_t limit) const = 0;

  // Deletes every episode, of every project, last seen before before_ms.
  virtual Done drop_collisions(std::int64_t before_ms) = 0;

  // Makes recent reports durable and drops view tokens expired at now_ms.
  virtual Done flush(std::int64_t now_ms) = 0;
};

}  // namespace tarnwick::board
