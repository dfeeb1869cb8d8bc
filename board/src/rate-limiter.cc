/*
 * Answers how many seconds a key must wait, 0 meaning that it may go on, by counting its events in
 * a window that starts with the first of them.
 */
#include "rate-limiter.h"

namespace tarnwick::board {

Outcome<int> RateLimiter::retry_after_s(const std::string& key, std::int64_t now_ms) {
  if (limit_ == 0) return 0;
  std::lock_guard lock(mutex_);
  return retry_after_locked(key, now_ms);
}

Done RateLimiter::record(const std::string& key, std::int64_t now_ms) {
  if (limit_ == 0) return done();
  std::lock_guard lock(mutex_);
  record_locked(key, now_ms);
  return done();
}

Outcome<int> RateLimiter::acquire(const std::string& key, std::int64_t now_ms) {
  if (limit_ == 0) return 0;
  std::lock_guard lock(mutex_);
  const int wait = retry_after_locked(key, now_ms);
  // Checked and counted under one lock, so two callers cannot both take the last place; a refused
  // call is not counted.
  if (wait == 0) record_locked(key, now_ms);
  return wait;
}

int RateLimiter::retry_after_locked(const std::string& key, std::int64_t now_ms) const {
  auto it = windows_.find(key);
  if (it == windows_.end()) return 0;
  const Window& window = it->second;
  const std::int64_t end_ms = window.start_ms + window_ms_;
  if (now_ms >= end_ms || window.count < limit_) return 0;
  // Rounds up, so a blocked key never gets 0: 1500 ms left give 2499 / 1000 = 2 s, and 1 ms gives
  // 1 s.
  return static_cast<int>((end_ms - now_ms + 999) / 1000);
}

void RateLimiter::record_locked(const std::string& key, std::int64_t now_ms) {
  // Before the lookup, as pruning may erase this key's window and leave a reference to it
  // dangling.
  prune(now_ms);
  Window& window = windows_[key];
  if (window.count == 0 || now_ms >= window.start_ms + window_ms_) window = {now_ms, 0};
  ++window.count;
}

// Drops finished windows now and then, so that many one-off addresses do not pile up.
void RateLimiter::prune(std::int64_t now_ms) {
  if (now_ms - last_prune_ms_ < window_ms_) return;
  last_prune_ms_ = now_ms;
  std::erase_if(windows_,
                [&](const auto& entry) { return now_ms >= entry.second.start_ms + window_ms_; });
}

}  // namespace tarnwick::board
