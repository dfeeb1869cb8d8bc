#include "event-hub.h"

#include <algorithm>

#include "crypto.h"

namespace tarnwick::board {
namespace {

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

std::uint64_t EventHub::join(const StreamHolder& holder, std::weak_ptr<EventSink> sink) {
  std::shared_ptr<EventSink> oldest;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    auto& entries = by_project_[holder.project_id];
    const auto held = std::count_if(entries.begin(), entries.end(), [&](const Entry& entry) {
      return entry.holder.member_id == holder.member_id;
    });
    if (static_cast<std::size_t>(held) >= kStreamsPerMember) {
      // Entries keep the order they joined in: the first of the member's is its oldest. A
      // reconnecting app's earlier stream may be dead without the server knowing yet.
      auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.holder.member_id == holder.member_id;
      });
      oldest = first->sink.lock();
      project_of_.erase(first->id);
      entries.erase(first);
    }
    entries.push_back({id, holder, std::move(sink)});
    project_of_.emplace(id, holder.project_id);
  }
  if (oldest) oldest->end();
  return id;
}

void EventHub::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto project = project_of_.find(id);
  if (project == project_of_.end()) return;
  auto entries = by_project_.find(project->second);
  if (entries != by_project_.end()) {
    std::erase_if(entries->second, [&](const Entry& entry) { return entry.id == id; });
    if (entries->second.empty()) by_project_.erase(entries);
  }
  project_of_.erase(project);
}

void EventHub::deliver(const BoardEvent& event) {
  std::vector<std::shared_ptr<EventSink>> to_nudge;
  std::vector<std::shared_ptr<EventSink>> to_end;
  {
    std::lock_guard lock(mutex_);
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
          if (entry.holder.token_hash == event.token_hash) to_end.push_back(std::move(sink));
          break;
      }
    }
  }
  for (auto& sink : to_end) sink->end();
  for (auto& sink : to_nudge) sink->nudge();
}

std::size_t EventHub::streams() const {
  std::lock_guard lock(mutex_);
  return project_of_.size();
}

}  // namespace tarnwick::board
