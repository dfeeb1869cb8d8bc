/*
 * Keeps the open event streams by project and tells them when a peer answer, a member or a token
 * changes. An event enters through post, which queues it for the hub's thread, or straight through
 * deliver, which picks the streams under the lock and calls them after releasing it. Opening a
 * stream needs a fixed order: take mark, check the token, then join with that mark, so that a
 * revoke landing in between is found among the remembered ones. One mutex guards the streams and
 * that memory, another the queue, and neither is held while nudge or end runs.
 */
#include "event-hub.h"

#include <algorithm>

#include "crypto.h"

namespace tarnwick::board {
namespace {

// Takes lower-case digits only: "4f" becomes the byte 4 * 16 + 15 = 79. An odd length or any other
// character gives std::nullopt, while empty text gives an empty string, as for an event that
// carries no token hash.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// decode_event reads these letters back, so the two must change together, also between servers
// that share a database.
char kind_letter(BoardEvent::Kind kind) {
  switch (kind) {
    case BoardEvent::Kind::member_gone:
      return 'm';
    case BoardEvent::Kind::token_gone:
      return 't';
    case BoardEvent::Kind::peers_changed:
      break;
  }
  return 'p';
}

}  // namespace

// "<kind> <project id> <member id> <token digest in hex>"; ids hold no spaces.
std::string encode_event(const BoardEvent& event) {
  std::string out(1, kind_letter(event.kind));
  out += ' ';
  out += event.project_id;
  out += ' ';
  out += event.member_id;
  out += ' ';
  out += to_hex(event.token_hash);
  return out;
}

// Splits at the first three spaces and takes the rest as the digest. "p a b " gives "p", "a", "b"
// and an empty digest, so the last space is needed even when no digest follows.
std::optional<BoardEvent> decode_event(std::string_view text) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    parts.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  parts.push_back(text);
  BoardEvent event;
  if (parts[0] == "p") {
    event.kind = BoardEvent::Kind::peers_changed;
  } else if (parts[0] == "m") {
    event.kind = BoardEvent::Kind::member_gone;
  } else if (parts[0] == "t") {
    event.kind = BoardEvent::Kind::token_gone;
  } else {
    return std::nullopt;
  }
  auto digest = unhex(parts[3]);
  if (!digest) return std::nullopt;
  event.project_id = parts[1];
  event.member_id = parts[2];
  event.token_hash = std::move(*digest);
  return event;
}

// The hub's thread works on the members, so it has to be joined before they are destroyed.
EventHub::~EventHub() {
  stop();
}

// Lower caps end no open stream; they only bear on later calls to join.
void EventHub::set_limits(std::size_t total, std::size_t per_project) {
  std::lock_guard lock(mutex_);
  max_total_ = total;
  max_per_project_ = per_project;
}

std::uint64_t EventHub::mark() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

// Under the lock.
bool EventHub::ended_by(const StreamHolder& holder, std::uint64_t since) const {
  // Sequences grow along the list, so the walk goes from the newest back and stops at the first
  // event the mark already covers. With since 7 and events 6, 8 and 9 remembered, it looks at 9
  // and 8.
  for (auto it = gone_.rbegin(); it != gone_.rend() && it->sequence > since; ++it) {
    const BoardEvent& event = it->event;
    if (event.kind == BoardEvent::Kind::token_gone && event.token_hash == holder.token_hash) {
      return true;
    }
    if (event.kind == BoardEvent::Kind::member_gone && event.project_id == holder.project_id &&
        event.member_id == holder.member_id) {
      return true;
    }
  }
  return false;
}

std::pair<EventHub::Joined, std::uint64_t> EventHub::join(const StreamHolder& holder,
                                                          std::weak_ptr<EventSink> sink,
                                                          std::uint64_t since) {
  std::shared_ptr<EventSink> oldest;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // A match is certain even when older events have been dropped, so it is looked for before the
    // answer falls back to unsure.
    if (ended_by(holder, since)) return {Joined::gone, 0};
    // What was forgotten may have ended this token.
    if (forgotten_ > since) return {Joined::unsure, 0};
    auto found = by_project_.find(holder.project_id);
    const std::size_t in_project = found == by_project_.end() ? 0 : found->second.size();
    std::size_t held = 0;
    if (found != by_project_.end()) {
      held = static_cast<std::size_t>(std::count_if(
          found->second.begin(), found->second.end(),
          [&](const Entry& entry) { return entry.holder.member_id == holder.member_id; }));
    }
    // A member's further stream takes the place of its oldest, and so adds none.
    const bool replaces = held >= kStreamsPerMember;
    // With a total cap of 100 and 100 streams open, a newcomer is refused, but a member who
    // already holds two gets in, because one of those leaves.
    if (!replaces && ((max_total_ > 0 && project_of_.size() >= max_total_) ||
                      (max_per_project_ > 0 && in_project >= max_per_project_))) {
      return {Joined::full, 0};
    }
    id = next_id_++;
    // The project's list is created only now, so that a refused join leaves no empty one behind.
    auto& entries = by_project_[holder.project_id];
    if (replaces) {
      // Entries keep the order they joined in: the first of the member's is its oldest. A
      // reconnecting app's earlier stream may be dead without the server knowing yet.
      auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.holder.member_id == holder.member_id;
      });
      // The sink is only held here and ended once the lock is released, so that an end() which
      // calls leave cannot block on this mutex. Its id is dropped at once, and a later leave for
      // it finds nothing.
      oldest = first->sink.lock();
      project_of_.erase(first->id);
      entries.erase(first);
    }
    entries.push_back({id, holder, std::move(sink)});
    project_of_.emplace(id, holder.project_id);
  }
  if (oldest) oldest->end();
  return {Joined::joined, id};
}

// An unknown id is ignored, which covers a second call as well as a stream that join has already
// replaced.
void EventHub::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto project = project_of_.find(id);
  if (project == project_of_.end()) return;
  auto entries = by_project_.find(project->second);
  if (entries != by_project_.end()) {
    std::erase_if(entries->second, [&](const Entry& entry) { return entry.id == id; });
    // Without this the map would keep an empty list for each project that once had a stream.
    if (entries->second.empty()) by_project_.erase(entries);
  }
  project_of_.erase(project);
}

void EventHub::deliver(const BoardEvent& event) {
  std::vector<std::shared_ptr<EventSink>> to_nudge;
  std::vector<std::shared_ptr<EventSink>> to_end;
  {
    std::lock_guard lock(mutex_);
    // Nudges count too, so the sequences in gone_ may have gaps; only their order matters.
    ++delivered_;
    // Remembering the event and looking up the streams share one locked section. A stream that
    // joined earlier is found in the list below, and one that joins later with an older mark finds
    // the event in gone_.
    if (event.kind != BoardEvent::Kind::peers_changed) {
      if (gone_.size() >= kGoneKept) {
        // From now on join answers unsure to any mark below this sequence, unless a remembered
        // event already ended the token.
        forgotten_ = gone_.front().sequence;
        gone_.pop_front();
      }
      gone_.push_back({delivered_, event});
    }
    auto entries = by_project_.find(event.project_id);
    if (entries == by_project_.end()) return;
    for (const Entry& entry : entries->second) {
      auto sink = entry.sink.lock();
      if (!sink) continue;
      const bool own = entry.holder.member_id == event.member_id;
      switch (event.kind) {
        case BoardEvent::Kind::peers_changed:
          if (!own) to_nudge.push_back(std::move(sink));
          break;
        case BoardEvent::Kind::member_gone:
          (own ? to_end : to_nudge).push_back(std::move(sink));
          break;
        case BoardEvent::Kind::token_gone:
          // Only the hash decides, so streams the same member opened with another token go on.
          if (entry.holder.token_hash == event.token_hash) to_end.push_back(std::move(sink));
          break;
      }
    }
  }
  for (auto& sink : to_end) sink->end();
  for (auto& sink : to_nudge) sink->nudge();
}

void EventHub::post(const BoardEvent& event) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!stopping_) {
      // A nudge carries no detail, so one that still waits covers the repeat. One being delivered
      // has already left the queue and covers nothing, so a new one is queued behind it.
      const bool repeated = event.kind == BoardEvent::Kind::peers_changed &&
                            std::find(queue_.begin(), queue_.end(), event) != queue_.end();
      if (!repeated) queue_.push_back(event);
      if (!dispatcher_.joinable()) dispatcher_ = std::thread([this] { dispatch(); });
      queue_wake_.notify_one();
      return;
    }
  }
  // Reached only after stop, when no thread is left to take the event from the queue.
  deliver(event);
}

void EventHub::dispatch() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The wait ends on an empty queue only when stopping, so events still queued at a stop are
    // delivered first.
    if (queue_.empty()) return;
    BoardEvent event = std::move(queue_.front());
    queue_.pop_front();
    // Released during delivery so that post can go on queueing. The event was moved out beforehand
    // because the queue may change meanwhile.
    lock.unlock();
    deliver(event);
    lock.lock();
  }
}

void EventHub::stop() {
  std::thread dispatcher;
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    // Moved out under the lock, so a second call finds no thread to join. The join itself happens
    // outside, since dispatch needs this mutex to finish.
    dispatcher = std::move(dispatcher_);
  }
  queue_wake_.notify_all();
  if (dispatcher.joinable()) dispatcher.join();
}

void EventHub::recheck(const std::function<bool(const StreamHolder&)>& alive) {
  // A copy of the holders lets alive run without the lock; a stream that joins after the copy is
  // not looked at in this round.
  std::vector<std::pair<StreamHolder, std::weak_ptr<EventSink>>> held;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [project, entries] : by_project_) {
      for (const Entry& entry : entries) held.emplace_back(entry.holder, entry.sink);
    }
  }
  // One look-up per token, however many streams it holds.
  std::unordered_map<std::string, bool> checked;
  for (const auto& [holder, weak] : held) {
    // The true goes in only for a hash not met before, and the answer from alive replaces it at
    // once. Later streams with that hash reuse the answer.
    auto [verdict, fresh] = checked.try_emplace(holder.token_hash, true);
    if (fresh) verdict->second = alive(holder);
    if (verdict->second) continue;
    if (auto sink = weak.lock()) sink->end();
  }
}

std::size_t EventHub::streams() const {
  std::lock_guard lock(mutex_);
  return project_of_.size();
}

}  // namespace tarnwick::board
