/*
 * Runs a loop on one thread that follows a reporter while there is one and otherwise makes its own
 * look, sleeping in between. An eventfd is the shared wake-up: refresh and a stop request both
 * write to it, and wait polls it beside the subscription's handle.
 */
#include "status-feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "status-command.h"
#include "status-endpoint.h"
#include "status-json.h"

namespace tarnwick::cli {
namespace {

using Json = nlohmann::ordered_json;

// How long finding a reporter to follow may take.
constexpr std::chrono::milliseconds kFollowPatience{1'500};

}  // namespace

struct StatusFeed::Impl {
  std::string work_tree;
  std::string config_option;
  Sink sink;
  int wake_fd = -1;
  std::jthread thread;

  // The thread is joined before the eventfd is closed, since the stop callback and wait use it
  // until then. A look in progress is waited for.
  ~Impl() {
    thread.request_stop();
    if (thread.joinable()) thread.join();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Waits for `fd` (-1: none) or a wake-up, at most `timeout` (-1: no limit); true when `fd`
  // is readable.
  bool wait(int fd, int timeout_ms) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, fd >= 0 ? nfds_t{2} : nfds_t{1}, timeout_ms);
    // Reading resets the counter, so several wake-ups merge into one; left unread, it would end
    // each later poll at once.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd, &count, sizeof count);
    }
    // Any event counts, hang-up and error included, so that the following read can notice that the
    // reporter has gone.
    return ready > 0 && fd >= 0 && fds[1].revents != 0;
  }

  void give(Json doc) {
    doc["work_tree"] = work_tree;
    sink(std::move(doc));
  }

  // Follows `subscription` until the reporter goes or a stop is requested.
  void follow(StatusSubscription& subscription, const std::stop_token& stop) {
    give(Json::parse(subscription.first(), nullptr, false));
    while (!stop.stop_requested()) {
      if (!wait(subscription.wait_handle(), -1)) continue;
      auto lines = subscription.read();
      if (!lines) return;
      for (const std::string& line : *lines) {
        Json doc = Json::parse(line, nullptr, false);
        if (doc.is_object()) give(std::move(doc));
      }
    }
  }

  void run(const std::stop_token& stop) {
    // Wakes a poll that has no time limit; a stop requested earlier runs the callback right here.
    std::stop_callback on_stop(stop, [this] { wake(); });
    while (!stop.stop_requested()) {
      auto subscription = StatusSubscription::follow(
          reporter_socket_folder(),
          [&](const std::string& text) {
            return reports_work_tree(Json::parse(text, nullptr, false), work_tree);
          },
          kFollowPatience);
      if (subscription) {
        follow(*subscription, stop);
        continue;
      }
      auto looked = look_and_ask(work_tree, config_option);
      if (stop.stop_requested()) return;
      if (looked) {
        give(status_document(looked.value()));
      } else {
        sink(Error{looked.error()});
      }
      // A refresh during the look stays in the counter and ends this wait at once.
      wait(-1, static_cast<int>(std::chrono::milliseconds(kOwnLookEvery).count()));
    }
  }
};

StatusFeed::StatusFeed(std::string work_tree, std::string config_option, Sink sink)
    : impl_(std::make_unique<Impl>()) {
  impl_->work_tree = std::move(work_tree);
  impl_->config_option = std::move(config_option);
  impl_->sink = std::move(sink);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts last, when the fields it reads are set.
  Impl* raw = impl_.get();
  impl_->thread = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
}

StatusFeed::~StatusFeed() = default;

void StatusFeed::refresh() {
  impl_->wake();
}

}  // namespace tarnwick::cli
