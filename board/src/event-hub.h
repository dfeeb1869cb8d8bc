#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::board {

// Something that happened to a project which event streams must hear of. Servers sharing a
// database pass these to each other.
struct BoardEvent {
  enum class Kind {
    peers_changed,  // member_id's report changed what the project's other members see
    member_gone,    // member_id was revoked: its streams end, the others' answers changed
    token_gone,     // the token with this hash was rotated: its streams end
  };
  Kind kind = Kind::peers_changed;
  std::string project_id;
  std::string member_id;
  std::string token_hash;  // raw digest, token_gone only

  bool operator==(const BoardEvent&) const = default;
};

// One line of text for a database notification, and back; std::nullopt for a line that is not
// one.
std::string encode_event(const BoardEvent& event);
std::optional<BoardEvent> decode_event(std::string_view text);

// An open event stream, as the hub sees it. Both calls come from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // The member's peer answer changed.
  virtual void nudge() = 0;
  // The stream's token no longer works: end it now.
  virtual void end() = 0;
};

// Who holds a stream.
struct StreamHolder {
  std::string project_id;
  std::string member_id;
  std::string token_hash;
};

// The event streams open on this server, by project. Thread-safe.
class EventHub {
 public:
  // Each member holds at most this many streams on one server; a further one ends the oldest.
  static constexpr std::size_t kStreamsPerMember = 2;

  // Registers a stream; answers its id for leave().
  std::uint64_t join(const StreamHolder& holder, std::weak_ptr<EventSink> sink);
  void leave(std::uint64_t id);

  // Passes an event to the streams it concerns.
  void deliver(const BoardEvent& event);

  std::size_t streams() const;

 private:
  struct Entry {
    std::uint64_t id;
    StreamHolder holder;
    std::weak_ptr<EventSink> sink;
  };

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::vector<Entry>> by_project_;
  std::unordered_map<std::uint64_t, std::string> project_of_;  // stream id to project id
};

}  // namespace tarnwick::board
