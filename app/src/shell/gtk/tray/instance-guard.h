#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace tarnwick {

// One running copy per user. The application's D-Bus name is the rendezvous when a session bus
// exists; without one GApplication makes every launch primary, so a lock file in the user's
// runtime folder decides as well, and a socket beside it lets a later launch reach the running
// copy.
class InstanceGuard {
 public:
  enum class Outcome {
    kRunningCopy,  // this process holds the lock: it is the copy that runs
    kAnotherCopy,  // another process holds it: hand over and end
    kUnavailable,  // no lock could be set up: run as if no other copy were running
  };

  // Tries to take the lock `folder`/instance.lock (the folder is created, mode 0700).
  static std::unique_ptr<InstanceGuard> try_acquire(const std::string& folder, Outcome* outcome);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Answers later launches that reach the socket: `on_launch` runs on the UI thread for each.
  void listen(std::function<void()> on_launch);

 private:
  InstanceGuard(std::string folder, int fd) : folder_(std::move(folder)), lock_fd_(fd) {}

  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer data);

  std::string folder_;
  int lock_fd_ = -1;
  GSocketService* service_ = nullptr;
  std::function<void()> on_launch_;
};

// A later launch: asks the running copy to show its settings window, over D-Bus (Activate at
// `app_id`) when it is reachable there, otherwise through the socket in `folder`. Retries for
// a short while in case the running copy is still starting; true when it was reached.
bool hand_over_to_running_copy(const std::string& app_id, const std::string& folder);

// The folder for the lock, the socket and the status icon: the user's runtime folder joined
// with `app_id`.
std::string instance_folder(const std::string& app_id);

}  // namespace tarnwick
