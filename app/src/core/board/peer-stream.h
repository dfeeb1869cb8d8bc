#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick {

// Splits a Server-Sent Events stream into events; fed the bytes as they come.
class SseReader {
 public:
  // Answers the names of the events completed by `bytes` ("message" when unnamed); comments
  // (heartbeats) complete none.
  std::vector<std::string> feed(std::string_view bytes);

 private:
  std::string line_;
  std::string event_;
  bool has_data_ = false;
};

struct PeerStreamOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // No byte for this long (the board writes a heartbeat every 15 s) means the stream is dead.
  std::chrono::seconds silence_limit{45};
  std::chrono::milliseconds first_retry{1'000};
  std::chrono::milliseconds longest_retry{60'000};
  // How often a board without "push" is asked again, in case it was upgraded.
  std::chrono::milliseconds recheck_features{300'000};
};

// Holds GET /events open on a board that lists "push" in its features, on a thread of its
// own, and calls `on_change` when the peer answer may have changed: at each "peers" event, and
// each time the stream opens (events may have been missed while it was down). A broken stream
// is opened again after a pause that doubles up to a minute; meanwhile the reporter's peer
// queries every 20 s keep the status current.
class PeerStream {
 public:
  using Log = std::function<void(const std::string&)>;

  PeerStream(std::function<void()> on_change, Log log, PeerStreamOptions options = {});
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  // The board and token to follow; an empty base ends any stream. Changing either ends the
  // stream under way and starts over.
  void follow(const std::string& base, const std::string& token);

  // Whether the board followed lists "push", as last asked.
  bool offered() const { return offered_; }
  // Whether a stream is open now.
  bool up() const { return up_; }

 private:
  struct Target {
    std::string base;
    std::string token;
    bool operator==(const Target&) const = default;
  };

  void run(std::stop_token stop);
  // Holds one stream until it ends; answers whether it opened at all.
  bool hold(std::stop_token stop, const Target& target, unsigned generation);
  // Waits `pause` or until the target changes or a stop comes; false on a stop.
  bool pause(std::stop_token stop, std::chrono::milliseconds pause, unsigned generation);
  bool current(unsigned generation) const { return generation_ == generation; }

  std::function<void()> on_change_;
  Log log_;
  PeerStreamOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Target target_;
  std::atomic<unsigned> generation_{0};
  std::atomic<bool> offered_{false};
  std::atomic<bool> up_{false};
  std::jthread thread_;  // last: it uses everything above
};

}  // namespace tarnwick
