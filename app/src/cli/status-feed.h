#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tarnwick::cli {

// With no reporter to follow, the feed looks and asks the board itself this often.
inline constexpr std::chrono::seconds kOwnLookEvery{20};

// The status of one working copy as it changes, on a thread of its own: a running reporter's
// documents over its subscription, or, while none runs for it, the feed's own look and peer
// query (as `tarnwick status` makes them, sending no report) every kOwnLookEvery, looking for a
// reporter again before each. Each document goes to `sink` on the feed's thread, with
// "work_tree" set to the feed's; an own look that cannot be made goes there as its error.
class StatusFeed {
 public:
  using Sink = std::function<void(Result<nlohmann::ordered_json>)>;

  StatusFeed(std::string work_tree, std::string config_option, Sink sink);
  ~StatusFeed();
  StatusFeed(const StatusFeed&) = delete;
  StatusFeed& operator=(const StatusFeed&) = delete;

  // The own look is made again now (the user saved a file); nothing while following.
  void refresh();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::cli
