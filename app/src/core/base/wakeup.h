#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace tarnwick {

// Lets one thread wait for a deadline, a stop request, another thread's notify() or a
// descriptor turning readable, whichever comes first, without waking in between.
class Wakeup {
 public:
  enum class Why { kDeadline, kNotified, kReadable, kStopped };

  explicit Wakeup(std::stop_token stop);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Safe from any thread; a notify before wait() is not lost.
  void notify();

  // `fd` is watched for reading unless it is -1.
  Why wait_until(std::chrono::steady_clock::time_point deadline, int fd = -1);

 private:
  struct Pipe {
    Pipe();
    ~Pipe();
    int read = -1;
    int write = -1;
  };
  std::stop_token stop_;
  Pipe pipe_;  // before on_stop_, which may write to it at once
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace tarnwick
