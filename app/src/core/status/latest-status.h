#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "cycle-status.h"
#include "upstream.h"

namespace tarnwick {

// The last cycle's status and the last upstream check, written by the reporter's and the
// checker's threads and read by the page's command.
class LatestStatus {
 public:
  void set(CycleStatus status);
  // The status and the number of cycles that have set one (0: none yet).
  std::pair<CycleStatus, std::uint64_t> get() const;

  void set_upstream(UpstreamReport report);
  // The report and the number of checks that have set one (0: none yet).
  std::pair<UpstreamReport, std::uint64_t> upstream() const;

  // Called after each set() and set_upstream() on the setter's thread, under this object's
  // lock: once this returns, an earlier listener is no longer called. Empty: none. It must not
  // call back into this object.
  void on_change(std::function<void()> listener);

 private:
  mutable std::mutex mu_;
  std::function<void()> listener_;
  CycleStatus status_;
  std::uint64_t cycles_ = 0;
  UpstreamReport upstream_;
  std::uint64_t checks_ = 0;
};

}  // namespace tarnwick
