#include "settings-process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "install-paths.h"

namespace tarnwick {
namespace {

constexpr const char* kProgramFile = "tarnwick-settings";
// The window's end of the channel, as the window's process finds it.
constexpr int kChannelFd = 3;

std::int64_t integer_or(const nlohmann::json& message, const char* key, std::int64_t fallback) {
  const auto found = message.find(key);
  return found != message.end() && found->is_number_integer() ? found->get<std::int64_t>()
                                                              : fallback;
}

// The window's process still writes its page's data under the user's folders while it ends:
// the program leaves only once it has gone, so that nothing of it outlives a quit. Runs after
// the main loop has stopped, so it turns the loop itself.
void await_end(GSubprocess* process) {
  constexpr guint kPatienceMs = 5000;
  bool waited = false;
  const guint timer = g_timeout_add(
      kPatienceMs,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &waited);
  while (g_subprocess_get_identifier(process) != nullptr && !waited) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!waited) {
    g_source_remove(timer);
    return;
  }
  std::fputs("tarnwick: the settings window did not end; stopping it\n", stderr);
  g_subprocess_force_exit(process);
  g_autoptr(GError) ignored = nullptr;
  g_subprocess_wait(process, nullptr, &ignored);
}

}  // namespace

std::string settings_program_path() {
  g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
  if (self != nullptr) {
    g_autofree char* dir = g_path_get_dirname(self);
    g_autofree char* beside = g_build_filename(dir, kProgramFile, nullptr);
    if (g_file_test(beside, G_FILE_TEST_IS_EXECUTABLE)) return beside;
  }
  return kInstalledSettingsProgram;
}

SettingsProcess::SettingsProcess(std::string program) : program_(std::move(program)) {}

SettingsProcess::~SettingsProcess() {
  // Closing the channel ends the window's process; it needs no further word.
  channel_.reset();
  cancel_picks();
  if (process_ == nullptr) return;
  await_end(process_);
  g_object_unref(process_);
}

void SettingsProcess::show() {
  if (!channel_ && !start()) return;
  channel_->send({{"present", ++presents_}});
}

bool SettingsProcess::start() {
  if (channel_) return true;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("tarnwick: cannot open a channel to the settings window");
    return false;
  }
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_fd(launcher, ends[1], kChannelFd);
  const std::string fd_text = std::to_string(kChannelFd);
  g_autoptr(GError) error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawn(launcher, &error, program_.c_str(),
                                                     "--channel-fd", fd_text.c_str(), nullptr);
  if (process == nullptr) {
    close(ends[0]);
    std::fprintf(stderr, "tarnwick: cannot start the settings window (%s): %s\n", program_.c_str(),
                 error->message);
    return false;
  }
  if (process_ != nullptr) g_object_unref(process_);
  process_ = process;
  // The process is reaped when it ends; nothing waits for it.
  g_subprocess_wait_async(process_, nullptr, nullptr, nullptr);
  presents_ = 0;
  channel_ = std::make_shared<MessageChannel>(
      ends[0], [this](const nlohmann::json& message) { on_message(message); },
      [this, generation = ++generation_] {
        // A channel already let go says nothing more.
        if (generation != generation_) return;
        std::fputs(
            "tarnwick: the settings window's process ended; opening the window starts it "
            "again\n",
            stderr);
        on_gone();
      });
  return true;
}

void SettingsProcess::on_message(const nlohmann::json& message) {
  if (message.contains("call")) return on_call(message);
  if (message.contains("picked")) {
    const auto found = picks_.find(integer_or(message, "picked", -1));
    if (found == picks_.end()) return;
    auto done = std::move(found->second);
    picks_.erase(found);
    const auto path = message.find("path");
    done(path != message.end() && path->is_string() ? std::optional(path->get<std::string>())
                                                    : std::nullopt);
    return;
  }
  if (message.contains("idle")) {
    // A present sent after the window asked is on its way: the window shows again instead.
    if (integer_or(message, "idle", -1) != presents_) return;
    channel_->send({{"exit", true}});
    return on_gone();
  }
  if (message.contains("quit") && quit_) quit_();
}

void SettingsProcess::on_call(const nlohmann::json& message) {
  const nlohmann::json& id = message["call"];
  const auto name = message.find("name");
  const auto args = message.find("args");
  if (!id.is_number_integer() || name == message.end() || !name->is_string()) return;
  if (!dispatch_) {
    channel_->send({{"reply", id}, {"error", "tarnwick is starting"}});
    return;
  }
  const std::string args_json =
      args != message.end() && args->is_string() ? args->get<std::string>() : std::string("{}");
  // The answer goes to the window that asked, if it is still there.
  std::weak_ptr<MessageChannel> asker = channel_;
  dispatch_(name->get<std::string>(), args_json, [asker, id](Result<CommandResult> result) {
    const std::shared_ptr<MessageChannel> channel = asker.lock();
    if (!channel) return;
    if (result.ok()) {
      // As text: the result's keys keep their order.
      channel->send({{"reply", id}, {"result", result.value().dump()}});
    } else {
      channel->send({{"reply", id}, {"error", result.error()}});
    }
  });
}

// The window's process ended or was let go: the next show starts a new one.
void SettingsProcess::on_gone() {
  ++generation_;
  // Released later: this may run inside the channel's own callback.
  if (channel_) {
    g_idle_add(
        +[](gpointer data) -> gboolean {
          delete static_cast<std::shared_ptr<MessageChannel>*>(data);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<MessageChannel>(std::move(channel_)));
  }
  cancel_picks();
}

void SettingsProcess::cancel_picks() {
  auto picks = std::move(picks_);
  picks_.clear();
  for (auto& [id, done] : picks) done(std::nullopt);
}

void SettingsProcess::RemotePicker::pick(std::function<void(std::optional<std::string>)> done) {
  if (!owner_.channel_) return done(std::nullopt);
  const std::int64_t id = ++owner_.next_pick_;
  owner_.picks_.emplace(id, std::move(done));
  owner_.channel_->send({{"pick", id}});
}

}  // namespace tarnwick
