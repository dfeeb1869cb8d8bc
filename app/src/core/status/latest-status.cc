/*
 * Hands copies of the newest status and upstream report between threads, with one mutex guarding
 * both, their counters and the listener.
 */
#include "latest-status.h"

namespace tarnwick {

void LatestStatus::set(CycleStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  ++cycles_;
  // The mutex is not recursive and is still held, so a listener calling get() would deadlock.
  if (listener_) listener_();
}

std::pair<CycleStatus, std::uint64_t> LatestStatus::get() const {
  std::lock_guard lock(mu_);
  return {status_, cycles_};
}

void LatestStatus::set_upstream(UpstreamReport report) {
  std::lock_guard lock(mu_);
  upstream_ = std::move(report);
  ++checks_;
  if (listener_) listener_();
}

void LatestStatus::on_change(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::pair<UpstreamReport, std::uint64_t> LatestStatus::upstream() const {
  std::lock_guard lock(mu_);
  return {upstream_, checks_};
}

}  // namespace tarnwick
