/*
 * Turns notifications and stop requests into bytes on a non-blocking pipe, so that one poll() can
 * wait for them together with a caller's descriptor and a deadline. The stop callback goes through
 * notify() as well, and wait_until() tells the two apart by asking the stop token.
 */
#include "wakeup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick {

Wakeup::Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    read = fds[0];
    write = fds[1];
  }
}

Wakeup::Pipe::~Pipe() {
  if (read >= 0) ::close(read);
  if (write >= 0) ::close(write);
}

Wakeup::Wakeup(std::stop_token stop)
    : stop_(stop), on_stop_(stop, std::function<void()>([this] { notify(); })) {}

Wakeup::~Wakeup() = default;

void Wakeup::notify() {
  if (pipe_.write < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up: nothing is lost by failing to add one.
  [[maybe_unused]] const ssize_t written = ::write(pipe_.write, &byte, 1);
}

Wakeup::Why Wakeup::wait_until(std::chrono::steady_clock::time_point deadline, int fd) {
  for (;;) {
    if (stop_.stop_requested()) return Why::kStopped;
    // Rounded up: with 0.4 ms left poll() gets 1 ms, where rounding down would report the deadline
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Why::kDeadline;
    pollfd fds[2] = {{pipe_.read, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Why::kDeadline;
    if (stop_.stop_requested()) return Why::kStopped;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      // Several notifications before this point give one kNotified; the non-blocking read ends the
      // loop once the pipe is empty.
      char drained[64];
      while (::read(pipe_.read, drained, sizeof drained) > 0) {
      }
      return Why::kNotified;
    }
    if (ready > 0 && fd >= 0 && fds[1].revents != 0) return Why::kReadable;
  }
}

}  // namespace tarnwick
