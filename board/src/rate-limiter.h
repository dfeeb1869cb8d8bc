#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store.h"

namespace tarnwick::board {

// Counts events per key in fixed windows, in this process's memory. A limit of 0 turns the
// limiter off.
class RateLimiter final : public Limiter {
 public:
  RateLimiter(std::uint32_t limit, std::int64_t window_ms) : limit_(limit), window_ms_(window_ms) {}

  Outcome<int> retry_after_s(const std::string& key, std::int64_t now_ms) override;
  Done record(const std::string& key, std::int64_t now_ms) override;
  Outcome<int> acquire(const std::string& key, std::int64_t now_ms) override;

 private:
  struct Window {
    std::int64_t start_ms = 0;
    std::uint32_t count = 0;
  };
  int retry_after_locked(const std::string& key, std::int64_t now_ms) const;
  void record_locked(const std::string& key, std::int64_t now_ms);
  void prune(std::int64_t now_ms);

  const std::uint32_t limit_;
  const std::int64_t window_ms_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
  std::int64_t last_prune_ms_ = 0;
};

}  // namespace tarnwick::board
