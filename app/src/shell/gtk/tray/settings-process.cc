#include "settings-process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <variant>

#include "install-paths.h"

namespace tarnwick {
namespace {

constexpr const char* kProgramFile = "tarnwick-settings";
// The window's end of the channel, as the window's process finds it.
constexpr int kChannelFd = 3;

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
  if (process_ == nullptr) return;
  await_end(process_);
  g_object_unref(process_);
}

void SettingsProcess::show() {
  // A process that ended before its end was noticed shows up here, as a channel that takes
  // nothing more and is let go while sending: a new process gets the present instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!channel_ && !start()) return;
    channel_->send(window_protocol::encode(window_protocol::Present{++presents_}));
    if (channel_) return;
  }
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
  const auto received = window_protocol::decode_to_program(message);
  if (received) std::visit([this](const auto& m) { on(m); }, *received);
}

void SettingsProcess::on(const window_protocol::Call& call) {
  using window_protocol::Answer;
  if (!dispatch_) {
    channel_->send(window_protocol::encode(Answer{call.id, Error{"tarnwick is starting"}}));
    return;
  }
  // The answer goes to the window that asked, if it is still there.
  std::weak_ptr<MessageChannel> asker = channel_;
  dispatch_(call.name, call.args_json, [asker, id = call.id](Result<CommandResult> result) {
    if (const std::shared_ptr<MessageChannel> channel = asker.lock()) {
      channel->send(window_protocol::encode(Answer{id, std::move(result)}));
    }
  });
}

void SettingsProcess::on(const window_protocol::Idle& idle) {
  // A present sent after the window asked is on its way: the window shows again instead.
  if (idle.count != presents_) return;
  channel_->send(window_protocol::encode(window_protocol::Exit{}));
  on_gone();
}

void SettingsProcess::on(const window_protocol::Quit&) {
  if (quit_) quit_();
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
}

}  // namespace tarnwick
