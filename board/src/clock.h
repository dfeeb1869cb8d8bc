#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::board {

// Wall-clock time in milliseconds since the Unix epoch; tests pass a clock they can move.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace tarnwick::board
