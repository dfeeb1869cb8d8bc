#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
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
  // Revokes and rotations remembered for streams that are still opening.
  static constexpr std::size_t kGoneKept = 1024;

  enum class Joined {
    joined,
    full,   // the server or the project holds as many streams as it may
    gone,   // the token stopped working while the stream was opening
    unsure  // too many revokes and rotations since: the stream may try again
  };

  EventHub() = default;
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Streams held at once, in all and by one project's members; 0 is no bound.
  void set_limits(std::size_t total, std::size_t per_project);

  // Where the events delivered so far end: taken before a stream's token is checked, and
  // handed to join(), it lets a revoke or rotation that came in between end the stream.
  std::uint64_t mark() const;

  // Registers a stream unless a cap is reached or one of the events delivered since `since`
  // ended its token; answers the stream's id for leave() when it joined.
  std::pair<Joined, std::uint64_t> join(const StreamHolder& holder, std::weak_ptr<EventSink> sink,
                                        std::uint64_t since);
  void leave(std::uint64_t id);

  // Passes an event to the streams it concerns, on this thread.
  void deliver(const BoardEvent& event);
  // The same on the hub's own thread, so that the caller (a request) does not wait while
  // thousands of streams are nudged. Events wait in order; a project's repeated nudges for one
  // member wait once.
  void post(const BoardEvent& event);
  // Ends the streams whose holders `alive` says no longer hold a working token (after events
  // may have been missed); called on the caller's thread, without the hub's lock held.
  void recheck(const std::function<bool(const StreamHolder&)>& alive);
  // Delivers what was posted, then ends the hub's thread; later posts are delivered in place.
  void stop();

  std::size_t streams() const;

 private:
  struct Entry {
    std::uint64_t id;
    StreamHolder holder;
    std::weak_ptr<EventSink> sink;
  };
  struct Gone {
    std::uint64_t sequence;
    BoardEvent event;
  };

  void dispatch();
  bool ended_by(const StreamHolder& holder, std::uint64_t since) const;

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::size_t max_total_ = 0;
  std::size_t max_per_project_ = 0;
  std::unordered_map<std::string, std::vector<Entry>> by_project_;
  std::unordered_map<std::uint64_t, std::string> project_of_;  // stream id to project id
  std::uint64_t delivered_ = 0;                                // events delivered so far
  std::deque<Gone> gone_;        // the latest revokes and rotations, oldest first
  std::uint64_t forgotten_ = 0;  // the sequence of the latest one dropped from gone_

  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::deque<BoardEvent> queue_;
  bool stopping_ = false;
  std::thread dispatcher_;  // started by the first post()
};

}  // namespace tarnwick::board
