#include "window-process.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <gtk/gtk.h>

#include "folder-picker.h"
#include "message-channel.h"
#include "page-assets.h"
#include "random-secret.h"
#include "settings-window.h"
#include "url-opener.h"
#include "window-protocol.h"

namespace tarnwick {
namespace {

constexpr const char* kProgramName = "tarnwick";
constexpr const char* kWindowIconResource = "/icons/32x32.png";

class WindowProcess {
 public:
  explicit WindowProcess(int channel_fd) : channel_fd_(channel_fd) {}
  ~WindowProcess() {
    window_.reset();
    channel_.reset();
    if (app_ != nullptr) g_object_unref(app_);
  }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  int run();

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer) {}
  static void on_quit(GSimpleAction*, GVariant*, gpointer self);

  bool build();
  void on_message(const nlohmann::json& message);
  void on(const window_protocol::Answer& answer);
  void on(const window_protocol::Present& present);
  void on(const window_protocol::Exit& exit);
  void call_program(std::string_view name, std::string_view args, Reply reply);
  void end();

  int channel_fd_;
  GtkApplication* app_ = nullptr;
  int status_ = 0;
  bool ended_ = false;
  std::unique_ptr<MessageChannel> channel_;
  std::unique_ptr<SettingsWindow> window_;
  GtkFolderPicker picker_;
  WindowCommandTable commands_{
      WindowServices{open_with_default_handler, picker_,
                     [this](std::string_view name, std::string_view args, Reply reply) {
                       call_program(name, args, std::move(reply));
                     }}};
  std::int64_t last_present_ = 0;
  std::int64_t next_call_ = 0;
  std::map<std::int64_t, Reply> calls_;
};

int WindowProcess::run() {
  // No bus name: the program that started this one is the single instance.
  app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  char arg0[] = "tarnwick-settings";
  char* argv[] = {arg0, nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, argv);
  return status_ != 0 ? status_ : status;
}

void WindowProcess::on_startup(GApplication* app, gpointer data) {
  auto* self = static_cast<WindowProcess*>(data);
  if (!self->build()) {
    self->status_ = 1;
    return;
  }
  // Lives until the program lets it go.
  g_application_hold(app);
}

void WindowProcess::on_quit(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<WindowProcess*>(data);
  if (self->channel_) self->channel_->send(window_protocol::encode(window_protocol::Quit{}));
}

bool WindowProcess::build() {
  register_resources();
  g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_resource(
      (std::string(kResourcePrefix) + kWindowIconResource).c_str(), nullptr);
  if (icon != nullptr) gtk_window_set_default_icon(icon);

  Result<std::string> secret = random_secret();
  if (!secret.ok()) {
    std::fprintf(stderr, "tarnwick-settings: %s\n", secret.error().c_str());
    return false;
  }
  PageViewOptions page;
  page.dispatch = [this](std::string_view name, std::string_view args, Reply reply) {
    commands_.dispatch(name, args, std::move(reply));
  };
  page.open_url = open_with_default_handler;
  page.bridge_secret = std::move(secret).value();
  window_ = std::make_unique<SettingsWindow>(app_, std::move(page));
  window_->hide_on_close();
  window_->on_page_released([this] {
    if (channel_) channel_->send(window_protocol::encode(window_protocol::Idle{last_present_}));
  });
  picker_.set_parent(window_->window());
  // The web engine starts now; the window shows when the program says so.
  window_->prepare();

  const GActionEntry quit[] = {{"quit", on_quit, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(app_), quit, G_N_ELEMENTS(quit), this);
  static const char* const kQuitAccels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", kQuitAccels);

  channel_ = std::make_unique<MessageChannel>(
      channel_fd_, [this](const nlohmann::json& message) { on_message(message); },
      [this] { end(); });
  return true;
}

void WindowProcess::on_message(const nlohmann::json& message) {
  const auto received = window_protocol::decode_to_window(message);
  if (received) std::visit([this](const auto& m) { on(m); }, *received);
}

void WindowProcess::on(const window_protocol::Answer& answer) {
  const auto found = calls_.find(answer.id);
  if (found == calls_.end()) return;
  Reply reply = std::move(found->second);
  calls_.erase(found);
  reply(answer.result);
}

void WindowProcess::on(const window_protocol::Present& present) {
  last_present_ = present.count;
  window_->show();
}

void WindowProcess::on(const window_protocol::Exit&) {
  end();
}

void WindowProcess::call_program(std::string_view name, std::string_view args, Reply reply) {
  if (!channel_ || !channel_->open()) return reply(Error{"tarnwick is not running"});
  const std::int64_t id = ++next_call_;
  calls_.emplace(id, std::move(reply));
  channel_->send(
      window_protocol::encode(window_protocol::Call{id, std::string(name), std::string(args)}));
}

void WindowProcess::end() {
  if (ended_) return;
  ended_ = true;
  // The application lives while it has a window: the window goes, with its page.
  picker_.set_parent(nullptr);
  window_.reset();
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, reply] : calls) reply(Error{"tarnwick is not running"});
  g_application_release(G_APPLICATION(app_));
}

}  // namespace

int run_window_process(int channel_fd) {
  // The web engine's processes start before the channel is read: they must not inherit it,
  // or the program would not see this one end until they had ended too.
  fcntl(channel_fd, F_SETFD, FD_CLOEXEC);
  g_set_prgname(kProgramName);
  g_set_application_name(kProgramName);
  // The page is drawn without GPU compositing (see the page view); saying so before the
  // engine starts also spares it probing the GL stack, a tenth of a second at every opening.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  // Said by the program that started this one, which opens the same display; it also says
  // when this process ends early.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WindowProcess process(channel_fd);
  return process.run();
}

}  // namespace tarnwick
