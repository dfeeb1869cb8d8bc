/*
 * Keeps later launches from running beside the first one: a file lock decides which process is the
 * running copy, and a Unix socket next to the lock file carries the wake-up between them. A
 * process calls try_acquire first; the holder then calls listen, while a process told kAnotherCopy
 * can call hand_over_to_running_copy. Both sides must use the same folder, because each builds the
 * socket path from it. The guard has to live as long as its process counts as the running copy,
 * since its destructor gives up the socket and the lock.
 */
#include "instance-guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gio/gunixsocketaddress.h>

namespace tarnwick {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr auto kHandOverPatience = std::chrono::seconds(5);
constexpr auto kHandOverPause = std::chrono::milliseconds(100);

std::string join(const std::string& folder, const char* name) {
  g_autofree char* path = g_build_filename(folder.c_str(), name, nullptr);
  return path;
}

// org.freedesktop.Application.Activate on the running copy's object, as GApplication answers it.
bool activate_over_dbus(const std::string& app_id) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  g_autofree char* object_path = g_strdup_printf("/%s", app_id.c_str());
  g_strdelimit(object_path, ".-", '/');
  // NO_AUTO_START keeps the bus from launching a fresh copy when none owns the name; the call then
  // fails and the socket gets its turn. The wait for a reply ends after 5000 ms.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, app_id.c_str(), object_path, "org.freedesktop.Application", "Activate",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  return reply != nullptr;
}

bool poke_socket(const std::string& folder) {
  const std::string path = join(folder, kSocketName);
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_autoptr(GSocketConnection) connection =
      g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  if (connection == nullptr) return false;
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  return g_output_stream_write_all(out, "show\n", 5, nullptr, nullptr, nullptr) != FALSE;
}

}  // namespace

std::string instance_folder(const std::string& app_id) {
  g_autofree char* folder = g_build_filename(g_get_user_runtime_dir(), app_id.c_str(), nullptr);
  return folder;
}

// The lock belongs to the open descriptor, so the kernel drops it even when the process crashes,
// and a leftover lock file blocks nobody. O_CLOEXEC matters for the same reason: a child program
// that inherited the descriptor would keep the lock held after this process ended. Only
// EWOULDBLOCK means another holder; other failures stay kUnavailable.
std::unique_ptr<InstanceGuard> InstanceGuard::try_acquire(const std::string& folder,
                                                          Outcome* outcome) {
  *outcome = Outcome::kUnavailable;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return nullptr;
  const std::string path = join(folder, kLockName);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) *outcome = Outcome::kAnotherCopy;
    close(fd);
    return nullptr;
  }
  *outcome = Outcome::kRunningCopy;
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(folder, fd));
}

InstanceGuard::~InstanceGuard() {
  if (service_ != nullptr) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

// Binding fails on a path that already exists, hence the unlink before the address is added.
// Failure here is not reported to the caller and leaves service_ null, which the destructor
// checks.
void InstanceGuard::listen(std::function<void()> on_launch) {
  on_launch_ = std::move(on_launch);
  const std::string path = join(folder_, kSocketName);
  // Only the lock holder gets here, so a socket file left over is from a copy that ended.
  unlink(path.c_str());
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
  service_ = g_socket_service_new();
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr)) {
    // Later launches still defer through the lock; they just cannot show the window.
    g_clear_object(&service_);
    return;
  }
  g_signal_connect(service_, "incoming", G_CALLBACK(&InstanceGuard::on_incoming), this);
  g_socket_service_start(service_);
}

// The connection itself is the signal: its bytes are not read here.
gboolean InstanceGuard::on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer data) {
  auto* self = static_cast<InstanceGuard*>(data);
  if (self->on_launch_) self->on_launch_();
  return FALSE;
}

// The deadline is checked after a try, so at least one is made. A try begun at 4.9 s still runs to
// its end, and its D-Bus call alone may wait 5 s, so the whole wait can come near 10 s.
bool hand_over_to_running_copy(const std::string& app_id, const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
  while (true) {
    if (activate_over_dbus(app_id) || poke_socket(folder)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kHandOverPause);
  }
}

}  // namespace tarnwick
