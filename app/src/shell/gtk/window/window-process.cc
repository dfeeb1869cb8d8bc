#include "window-process.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "folder-picker.h"
#include "message-channel.h"
#include "page-assets.h"
#include "random-secret.h"
#include "settings-window.h"
#include "url-opener.h"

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
  void on_reply(const nlohmann::json& message);
  void call(std::string_view name, std::string_view args, Reply reply);
  void end();

  int channel_fd_;
  GtkApplication* app_ = nullptr;
  int status_ = 0;
  bool ended_ = false;
  std::unique_ptr<MessageChannel> channel_;
  std::unique_ptr<SettingsWindow> window_;
  GtkFolderPicker picker_;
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
  if (self->channel_) self->channel_->send({{"quit", true}});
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
    call(name, args, std::move(reply));
  };
  page.open_url = open_with_default_handler;
  page.bridge_secret = std::move(secret).value();
  window_ = std::make_unique<SettingsWindow>(app_, std::move(page));
  window_->hide_on_close();
  window_->on_page_released([this] {
    if (channel_) channel_->send({{"idle", last_present_}});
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
  if (message.contains("reply")) return on_reply(message);
  if (const auto present = message.find("present"); present != message.end()) {
    if (present->is_number_integer()) last_present_ = present->get<std::int64_t>();
    return window_->show();
  }
  if (const auto pick = message.find("pick"); pick != message.end()) {
    const nlohmann::json id = *pick;
    picker_.pick([this, id](std::optional<std::string> path) {
      if (!channel_) return;
      channel_->send({{"picked", id}, {"path", path ? nlohmann::json(*path) : nlohmann::json()}});
    });
    return;
  }
  if (message.contains("exit")) end();
}

void WindowProcess::on_reply(const nlohmann::json& message) {
  const nlohmann::json& id = message["reply"];
  if (!id.is_number_integer()) return;
  const auto found = calls_.find(id.get<std::int64_t>());
  if (found == calls_.end()) return;
  Reply reply = std::move(found->second);
  calls_.erase(found);
  const auto result = message.find("result");
  if (result != message.end() && result->is_string()) {
    CommandResult value = CommandResult::parse(result->get<std::string>(), nullptr, false);
    if (!value.is_discarded()) return reply(std::move(value));
  }
  const auto error = message.find("error");
  reply(Error{error != message.end() && error->is_string() ? error->get<std::string>()
                                                           : std::string("no answer")});
}

void WindowProcess::call(std::string_view name, std::string_view args, Reply reply) {
  if (!channel_ || !channel_->open()) return reply(Error{"tarnwick is not running"});
  const std::int64_t id = ++next_call_;
  calls_.emplace(id, std::move(reply));
  channel_->send({{"call", id}, {"name", name}, {"args", args}});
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
