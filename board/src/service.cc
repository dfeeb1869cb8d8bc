#include "service.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "crypto.h"
#include "json-text.h"
#include "text-rules.h"

namespace tarnwick::board {
namespace {

constexpr std::int64_t kMinuteMs = 60LL * 1000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr const char* kInviteNotFound = "Invite not found or already used";
const std::string kEveryone = "*";

Failure read_only() {
  return fail(Fault::forbidden, "This token can only read the board");
}

Failure too_many(int retry_after_s) {
  return {Fault::too_many_requests, "Too many attempts; try again later", retry_after_s};
}

// An invite code as a user may type it: 8 letters and digits, any case.
bool normalize_code(std::string_view code, std::string& out) {
  if (code.size() != 8) return false;
  out.clear();
  for (char c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    out.push_back(c);
  }
  return true;
}

// The member's report the board holds, or nullptr.
const Report* last_report_of(const std::vector<Presence>& presence, const std::string& member_id) {
  for (const Presence& last : presence) {
    if (last->member_id == member_id) return last.get();
  }
  return nullptr;
}

// Whether `report` changes what the project's other members get from a peer query, beyond the
// time it was seen: a first report, one after a silence longer than the peer window, or other
// repo, branch, files, unpushed files, lines or reference. Most reports repeat the last one and
// change nothing.
bool changes_peers(const Report& report, const Report* last, std::int64_t since_ms) {
  return last == nullptr || last->seen_ms <= since_ms || last->repo != report.repo ||
         last->branch != report.branch || last->files_json != report.files_json ||
         last->unpushed_json != report.unpushed_json || last->lines_json != report.lines_json ||
         last->reference != report.reference;
}

// When the first active teammate on the report's repository leaves the peer window, unless it
// reports again: until then the collisions found among them hold.
std::int64_t active_until(const Report& report, const std::vector<Presence>& presence,
                          std::int64_t since_ms, std::int64_t window_ms) {
  std::int64_t until = INT64_MAX;
  for (const Presence& other : presence) {
    if (other->member_id == report.member_id || other->seen_ms <= since_ms ||
        other->repo != report.repo) {
      continue;
    }
    until = std::min(until, other->seen_ms + window_ms);
  }
  return until;
}

// What a report carries to its readers, hashed: tells a stored report from another one.
std::size_t content_hash(const Report& report) {
  const std::hash<std::string_view> hash;
  std::size_t out = 0;
  for (std::string_view part :
       {std::string_view(report.repo), std::string_view(report.branch),
        std::string_view(report.files_json), std::string_view(report.lines_json),
        std::string_view(report.reference), std::string_view(report.unpushed_json)}) {
    out = out * 1099511628211ULL ^ hash(part) ^ part.size();
  }
  return out;
}

}  // namespace

Service::Service(Store& store, const Clock& clock, Policy policy, EventHub* hub)
    : store_(store),
      clock_(clock),
      policy_(policy),
      hub_(hub),
      join_failures_by_address_(
          store.limiter("join-failures", policy.join_failures_per_address, kMinuteMs)),
      join_failures_total_(
          store.limiter("join-failures-total", policy.join_failures_total, kHourMs)),
      join_failed_within_hour_(store.limiter("join-failed-within-hour", 1, kHourMs)),
      projects_by_address_(store.limiter("projects", policy.projects_per_address, kMinuteMs)) {}

Outcome<CreatedProject> Service::create_project(const std::string& client, const std::string& repo,
                                                const std::string& wanted_user) {
  if (repo.empty() || wanted_user.empty()) {
    return fail(Fault::bad_request, "repo and user are required");
  }
  if (auto fits = within_bytes(repo, kMaxRepoBytes, "repo"); !fits) return fits.failure();
  auto checked = member_name(wanted_user, "user");
  if (!checked) return checked.failure();
  const std::string& user = checked.value();
  const std::int64_t now = clock_.now_ms();
  auto wait = projects_by_address_->acquire(client, now);
  if (!wait) return wait.failure();
  if (wait.value() > 0) return too_many(wait.value());

  auto token = new_token();
  auto code = new_invite_code();
  auto project_id = new_public_id();
  auto owner_id = new_public_id();
  if (!token) return token.failure();
  if (!code) return code.failure();
  if (!project_id) return project_id.failure();
  if (!owner_id) return owner_id.failure();

  NewProject project;
  project.project_id = project_id.value();
  project.repo = repo;
  project.owner = {owner_id.value(), project_id.value(), user, Role::owner};
  project.owner_token_hash = sha256(token.value());
  project.invite_hash = sha256(code.value());
  project.invite_expires_at_ms = now + policy_.invite_ttl_ms;
  project.now_ms = now;
  if (auto created = store_.create_project(project); !created) return created.failure();
  return CreatedProject{token.value(), repo, code.value()};
}

Outcome<Joined> Service::join(const std::string& client, std::string_view code,
                              const std::string& wanted_user) {
  const std::int64_t now = clock_.now_ms();
  auto address_wait = join_failures_by_address_->retry_after_s(client, now);
  if (!address_wait) return address_wait.failure();
  if (address_wait.value() > 0) return too_many(address_wait.value());
  // Past the board-wide bound only addresses that have failed within the hour are held back:
  // guessers are, and someone with a valid code from a clean address still joins.
  auto total_wait = join_failures_total_->retry_after_s(kEveryone, now);
  if (!total_wait) return total_wait.failure();
  if (total_wait.value() > 0) {
    auto failed_here = join_failed_within_hour_->retry_after_s(client, now);
    if (!failed_here) return failed_here.failure();
    if (failed_here.value() > 0) return too_many(total_wait.value());
  }
  if (wanted_user.empty()) return fail(Fault::bad_request, "user is required");
  auto checked = member_name(wanted_user, "user");
  if (!checked) return checked.failure();
  const std::string& user = checked.value();

  auto token = new_token();
  auto member_id = new_public_id();
  if (!token) return token.failure();
  if (!member_id) return member_id.failure();

  std::string normalized;
  if (normalize_code(code, normalized)) {
    Redemption redemption{sha256(normalized), member_id.value(), user, sha256(token.value()), now};
    auto redeemed = store_.redeem_invite(redemption);
    if (redeemed) {
      return Joined{token.value(), redeemed.value().member.name, redeemed.value().repo};
    }
    if (redeemed.failure().fault != Fault::not_found) return redeemed.failure();
  }
  for (auto [limiter, key] : {std::pair{join_failures_by_address_.get(), &client},
                              std::pair{join_failures_total_.get(), &kEveryone},
                              std::pair{join_failed_within_hour_.get(), &client}}) {
    if (auto recorded = limiter->record(*key, now); !recorded) return recorded.failure();
  }
  return fail(Fault::not_found, kInviteNotFound);
}

Outcome<Caller> Service::authenticate(std::string_view token) const {
  if (token.empty()) return fail(Fault::unauthorized, "Missing or invalid token");
  std::string hash = sha256(token);
  auto grant = store_.find_token(hash);
  if (!grant) {
    if (grant.failure().fault == Fault::not_found) {
      return fail(Fault::unauthorized, "Missing or invalid token");
    }
    return grant.failure();
  }
  if (grant.value().expires_at_ms != 0 && grant.value().expires_at_ms <= clock_.now_ms()) {
    return fail(Fault::unauthorized, "This token has expired");
  }
  return Caller{std::move(grant).value(), std::move(hash)};
}

bool Service::holds_token(const StreamHolder& holder) const {
  auto grant = store_.find_token(holder.token_hash);
  if (!grant) return grant.failure().fault != Fault::not_found;  // unsure: keep the stream
  return grant.value().member.id == holder.member_id;
}

Outcome<MemberList> Service::members(const Caller& caller) const {
  if (caller.grant.kind != TokenKind::member) return read_only();
  auto records = store_.members(caller.grant.member.project_id);
  if (!records) return records.failure();
  MemberList list;
  list.you_are_owner = caller.grant.member.role == Role::owner;
  for (const MemberRecord& record : records.value()) {
    list.members.push_back(
        {record.name, record.role, record.id == caller.grant.member.id, record.id});
  }
  return list;
}

Done Service::revoke(const Caller& caller, const std::string& member_id) {
  if (caller.grant.kind != TokenKind::member) return read_only();
  if (caller.grant.member.role != Role::owner) {
    return fail(Fault::forbidden, "Only the project owner can revoke members");
  }
  if (member_id == caller.grant.member.id) {
    return fail(Fault::bad_request, "The owner cannot revoke itself");
  }
  const std::string& project_id = caller.grant.member.project_id;
  auto revoked = store_.revoke_member(project_id, member_id, clock_.now_ms());
  if (!revoked && revoked.failure().fault == Fault::not_found) {
    return fail(Fault::not_found, "Member not found");
  }
  if (revoked) {
    bump(project_id);
    forget(member_id);
    announce({BoardEvent::Kind::member_gone, project_id, member_id, {}});
  }
  return revoked;
}

Outcome<std::string> Service::issue_invite(const std::string& project_id) {
  auto code = new_invite_code();
  if (!code) return code.failure();
  const std::int64_t now = clock_.now_ms();
  auto added =
      store_.add_invite(project_id, sha256(code.value()), now + policy_.invite_ttl_ms, now);
  if (!added) return added.failure();
  return code.value();
}

Outcome<std::string> Service::new_invite(const Caller& caller) {
  if (caller.grant.kind != TokenKind::member) return read_only();
  return issue_invite(caller.grant.member.project_id);
}

Outcome<std::string> Service::new_view_token(const Caller& caller) {
  if (caller.grant.kind != TokenKind::member) return read_only();
  auto token = new_token();
  if (!token) return token.failure();
  auto added = store_.add_view_token(caller.grant.member.id, sha256(token.value()),
                                     clock_.now_ms() + policy_.view_token_ttl_ms);
  if (!added) return added.failure();
  return token.value();
}

Outcome<std::string> Service::rotate(const Caller& caller) {
  if (caller.grant.kind != TokenKind::member) return read_only();
  auto token = new_token();
  if (!token) return token.failure();
  auto replaced = store_.replace_token(caller.token_hash, sha256(token.value()));
  if (!replaced) {
    // Another rotation of the same token won the race; this copy is already dead.
    if (replaced.failure().fault == Fault::not_found) {
      return fail(Fault::unauthorized, "Missing or invalid token");
    }
    return replaced.failure();
  }
  announce({BoardEvent::Kind::token_gone, caller.grant.member.project_id, caller.grant.member.id,
            caller.token_hash});
  return token.value();
}

namespace {

// A working copy with more changes than the cap (an unignored build folder, say) still shows up
// with its first paths, so its collisions among them are still seen. The same for the paths'
// total size, which bounds what one member costs every reader. A report's files and its unpushed
// files are each held to these.
void keep_first_paths(std::vector<std::string>& paths, const Policy& policy) {
  if (paths.size() > policy.max_files) paths.resize(policy.max_files);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bytes += paths[i].size();
    if (bytes > policy.max_report_bytes) {
      paths.resize(i);
      break;
    }
  }
}

// The entries of "lines" whose paths the report still holds once capped, in its files or its
// unpushed files, as one JSON object; empty when none is left.
std::string lines_of_kept_files(Report& report) {
  std::string out;
  if (report.lines.empty()) return out;
  std::unordered_set<std::string_view> kept(report.files.begin(), report.files.end());
  if (report.unpushed) kept.insert(report.unpushed->begin(), report.unpushed->end());
  for (const auto& [path, entry] : report.lines) {
    if (!kept.contains(path)) continue;
    out += out.empty() ? '{' : ',';
    append_json_string(out, path);
    out += ':';
    out += entry;
  }
  report.lines.clear();
  report.lines.shrink_to_fit();
  if (!out.empty()) out += '}';
  return out;
}

}  // namespace

Done Service::report(const Caller& caller, Report report, std::string digest) {
  if (caller.grant.kind != TokenKind::member) return read_only();
  keep_first_paths(report.files, policy_);
  if (report.unpushed) keep_first_paths(*report.unpushed, policy_);
  report.seen_ms = clock_.now_ms();
  report.files_json = json_string_array(report.files);
  report.lines_json = lines_of_kept_files(report);
  if (report.unpushed) {
    report.unpushed_json = json_string_array(*report.unpushed);
    report.unpushed.reset();
  }
  report.member_id = caller.grant.member.id;
  report.name = caller.grant.member.name;
  report.path_keys = path_keys(report.files);
  const MemberRecord& member = caller.grant.member;
  const std::int64_t since = report.seen_ms - policy_.peer_window_ms;
  const std::uint64_t version = project_version(member.project_id);
  // Without the project's reports, the report counts as a change: a needless nudge costs a
  // peer query, a missed one a warning that waits for the next cycle.
  auto presence = store_.presence(member.project_id);
  const Report* last = presence ? last_report_of(presence.value(), member.id) : nullptr;
  const bool changed = !presence || changes_peers(report, last, since);
  // History is a by-product of reports: a failure to write it does not fail the report. A
  // report that repeats the member's last one within the same second adds at most a few
  // milliseconds to episodes that go on (PostgreSQL rewrites them no more often than once a
  // second anyway); a teammate's new overlap shows in the teammate's own report.
  const bool same_second = last != nullptr && last->seen_ms / 1000 == report.seen_ms / 1000;
  std::vector<CollisionSighting> sightings;
  std::int64_t sightings_until = 0;
  if (policy_.history_ms > 0 && presence) {
    sightings = collision_sightings(report, presence.value(), since);
    sightings_until = active_until(report, presence.value(), since, policy_.peer_window_ms);
    if (changed || !same_second) record_collisions(member, report, sightings);
  }
  const std::int64_t seen_ms = report.seen_ms;
  const std::size_t content = content_hash(report);
  auto stored = store_.put_report(member, std::move(report));
  // Revoked between the token check and now: the token no longer works.
  if (!stored && stored.failure().fault == Fault::not_found) {
    return fail(Fault::unauthorized, "Missing or invalid token");
  }
  note_report_write(stored, seen_ms);
  if (stored && changed) {
    bump(member.project_id);
    announce({BoardEvent::Kind::peers_changed, member.project_id, member.id, {}});
  }
  if (stored && !digest.empty()) {
    remember(member, std::move(digest), content, std::move(sightings), version, sightings_until,
             seen_ms);
  }
  return stored;
}

void Service::remember(const MemberRecord& member, std::string digest, std::size_t content,
                       std::vector<CollisionSighting> sightings, std::uint64_t version,
                       std::int64_t until_ms, std::int64_t now_ms) {
  // The store's own copy, so that a repeat can ask whether it is still the one kept; checked
  // against the report, in case another came in between.
  auto presence = store_.presence(member.project_id);
  if (!presence) return forget(member.id);
  const Report* kept = last_report_of(presence.value(), member.id);
  if (kept == nullptr || content_hash(*kept) != content) return forget(member.id);
  Presence stored;
  for (const Presence& p : presence.value()) {
    if (p.get() == kept) stored = p;
  }
  const std::lock_guard lock(memo_mutex_);
  memos_.insert_or_assign(member.id, ReportMemo{std::move(digest), std::move(stored),
                                                std::move(sightings), version, until_ms, now_ms});
}

std::optional<Done> Service::repeat_report(const Caller& caller, const std::string& digest) {
  if (caller.grant.kind != TokenKind::member) return std::nullopt;
  const MemberRecord& member = caller.grant.member;
  const std::int64_t now = clock_.now_ms();
  Presence last;
  {
    const std::lock_guard lock(memo_mutex_);
    const auto memo = memos_.find(member.id);
    if (memo == memos_.end() || memo->second.digest != digest) return std::nullopt;
    // After a silence the report is news to the teammates again: it goes the whole way.
    if (memo->second.stored->seen_ms <= now - policy_.peer_window_ms) return std::nullopt;
    last = memo->second.stored;
  }
  if (!store_.refresh_report(member, last, now)) {
    forget(member.id);
    return std::nullopt;
  }
  note_report_write(done(), now);
  if (policy_.history_ms > 0) repeat_collisions(member, now);
  return done();
}

void Service::repeat_collisions(const MemberRecord& member, std::int64_t now_ms) {
  // As for any report, a repeat within the same second as the last one adds nothing.
  const std::int64_t since = now_ms - policy_.peer_window_ms;
  ReportMemo memo;
  const std::uint64_t version = project_version(member.project_id);
  {
    const std::lock_guard lock(memo_mutex_);
    const auto found = memos_.find(member.id);
    if (found == memos_.end() || found->second.recorded_ms / 1000 == now_ms / 1000) return;
    memo = found->second;
  }
  if (memo.project_version != version || now_ms >= memo.sightings_until_ms) {
    auto presence = store_.presence(member.project_id);
    if (!presence) return;
    memo.sightings = collision_sightings(*memo.stored, presence.value(), since);
    memo.sightings_until_ms =
        active_until(*memo.stored, presence.value(), since, policy_.peer_window_ms);
    memo.project_version = version;
  }
  record_collisions(member, *memo.stored, memo.sightings);
  const std::lock_guard lock(memo_mutex_);
  const auto found = memos_.find(member.id);
  if (found == memos_.end() || found->second.stored != memo.stored) return;
  found->second.sightings = std::move(memo.sightings);
  found->second.sightings_until_ms = memo.sightings_until_ms;
  found->second.project_version = memo.project_version;
  found->second.recorded_ms = now_ms;
}

std::uint64_t Service::project_version(const std::string& project_id) const {
  const std::lock_guard lock(memo_mutex_);
  const auto found = versions_.find(project_id);
  return found == versions_.end() ? 0 : found->second;
}

void Service::bump(const std::string& project_id) {
  const std::lock_guard lock(memo_mutex_);
  ++versions_[project_id];
}

void Service::forget(const std::string& member_id) {
  const std::lock_guard lock(memo_mutex_);
  memos_.erase(member_id);
}

void Service::heard(const BoardEvent& event) {
  if (event.kind == BoardEvent::Kind::token_gone) return;
  bump(event.project_id);
  if (event.kind == BoardEvent::Kind::member_gone) forget(event.member_id);
}

void Service::record_collisions(const MemberRecord& member, const Report& report,
                                std::vector<CollisionSighting> sightings) {
  const std::int64_t since = report.seen_ms - policy_.peer_window_ms;
  if (sightings.empty()) return;
  // The history shows a project's most recent episodes, a thousand at most: more paths of one
  // report are not worth a row each. The first by path, so the same ones go on.
  if (sightings.size() > kHistoryPathsPerReport) sightings.resize(kHistoryPathsPerReport);
  history_grew_ = true;
  // An episode goes on while the overlap is seen again within the peer window.
  (void)store_.record_collisions(member.project_id, sightings, report.seen_ms, since,
                                 policy_.history_episodes);
}

void Service::announce(const BoardEvent& event) {
  // The hub nudges the streams on its own thread: a project's thousands of streams do not
  // hold up this request.
  if (hub_) hub_->post(event);
  // Other servers' streams learn of it a little later, or, while the database is away, at their
  // members' next peer query.
  if (auto published = store_.publish(event); !published) {
    std::fprintf(stderr, "error: passing an event on: %s\n", published.failure().message.c_str());
  }
}

Outcome<std::vector<Presence>> Service::peers(const Caller& caller, std::string_view repo) const {
  if (caller.grant.kind != TokenKind::member) return read_only();
  const std::int64_t since = clock_.now_ms() - policy_.peer_window_ms;
  auto presence = store_.presence(caller.grant.member.project_id);
  if (!presence) return presence.failure();
  std::vector<Presence> all = std::move(presence).value();
  std::erase_if(all, [&](const Presence& p) {
    return p->member_id == caller.grant.member.id || p->seen_ms <= since || p->repo != repo;
  });
  std::sort(all.begin(), all.end(),
            [](const Presence& a, const Presence& b) { return a->name < b->name; });
  return all;
}

Outcome<BoardView> Service::board(const Caller& caller) const {
  const std::string& project_id = caller.grant.member.project_id;
  auto repo = store_.project_repo(project_id);
  if (!repo) return repo.failure();
  auto records = store_.members(project_id);
  if (!records) return records.failure();
  auto stored = store_.presence(project_id);
  if (!stored) return stored.failure();
  const std::vector<Presence>& presence = stored.value();

  BoardView view;
  view.repo = repo.value();
  view.now_ms = clock_.now_ms();
  const std::int64_t since = view.now_ms - policy_.peer_window_ms;
  for (const MemberRecord& record : records.value()) {
    BoardMember member{record.name, nullptr, false};
    auto it = std::find_if(presence.begin(), presence.end(),
                           [&](const Presence& p) { return p->member_id == record.id; });
    if (it != presence.end()) {
      member.report = *it;
      member.active = (*it)->seen_ms > since;
    }
    view.members.push_back(std::move(member));
  }
  return view;
}

Outcome<HistoryView> Service::history(const Caller& caller, const std::string* repo) const {
  constexpr std::size_t kMostEpisodes = 1000;
  constexpr std::size_t kEpisodesShown = 50;
  constexpr std::size_t kFilesShown = 10;
  const std::string& project_id = caller.grant.member.project_id;
  if (repo != nullptr) {
    auto project_repo = store_.project_repo(project_id);
    if (!project_repo) return project_repo.failure();
    if (project_repo.value() != *repo) return fail(Fault::not_found, "no such project");
  }
  HistoryView view;
  view.now_ms = clock_.now_ms();
  view.days = policy_.history_ms / (24 * kHourMs);
  if (policy_.history_ms <= 0) return view;
  auto episodes = store_.collisions(project_id, view.now_ms - policy_.history_ms, kMostEpisodes);
  if (!episodes) return episodes.failure();
  view.files = most_collided(episodes.value(), kFilesShown);
  view.episodes = std::move(episodes).value();
  if (view.episodes.size() > kEpisodesShown) view.episodes.resize(kEpisodesShown);
  return view;
}

Done Service::drop_old_collisions(std::int64_t now_ms) {
  if (now_ms < next_history_prune_ms_.load()) return done();
  next_history_prune_ms_ = now_ms + kMinuteMs;
  // With history off, nothing is kept, including what an earlier run stored.
  const std::int64_t before = policy_.history_ms > 0 ? now_ms - policy_.history_ms : INT64_MAX;
  return store_.drop_collisions(before);
}

Done Service::bound_collisions() {
  // Set again before the trim, so that episodes stored meanwhile are counted at the next one.
  if (!history_grew_.exchange(false)) return done();
  auto trimmed = store_.trim_collisions(policy_.history_total);
  if (!trimmed) history_grew_ = true;
  return trimmed;
}

Done Service::flush() {
  const std::int64_t now = clock_.now_ms();
  auto flushed = store_.flush(now);
  {
    std::lock_guard lock(flush_mutex_);
    flush_failure_ = flushed ? std::string() : flushed.failure().message;
  }
  auto pruned = drop_old_collisions(now);
  auto bounded = bound_collisions();
  if (!flushed) return flushed;
  if (!pruned) return pruned;
  return bounded;
}

void Service::note_report_write(const Done& stored, std::int64_t at_ms) {
  std::lock_guard lock(flush_mutex_);
  if (stored) {
    report_failures_ = 0;
  } else if (stored.failure().fault == Fault::internal ||
             stored.failure().fault == Fault::unavailable) {
    ++report_failures_;
    report_failure_ = stored.failure().message;
    report_failure_ms_ = at_ms;
  }
}

std::optional<NotReady> Service::not_ready() const {
  if (auto checked = store_.check(); !checked) {
    return NotReady{"the database does not answer", checked.failure().message};
  }
  std::lock_guard lock(flush_mutex_);
  if (!flush_failure_.empty()) {
    return NotReady{"reports cannot be written to the database",
                    "writing reports out: " + flush_failure_};
  }
  // Failures in a row, so that one member's odd report does not take the server out of its
  // load balancer's rotation; and for a while only, since a server out of the rotation gets
  // no reports that could show it has mended.
  if (report_failures_ >= kReportFailuresInARow &&
      clock_.now_ms() - report_failure_ms_ < kReportFailureMs) {
    return NotReady{"reports cannot be written to the database",
                    "writing a report: " + report_failure_};
  }
  return std::nullopt;
}

}  // namespace tarnwick::board
