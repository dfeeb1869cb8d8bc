#include "application.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include "collision-alerts.h"
#include "commands.h"
#include "config.h"
#include "credential-store.h"
#include "instance-guard.h"
#include "off-thread.h"
#include "page-assets.h"
#include "paths.h"
#include "reporter.h"
#include "settings-process.h"
#include "status-endpoint.h"
#include "status-item.h"
#include "status-json.h"
#include "upstream.h"
#include "url-opener.h"

namespace tarnwick {
namespace {

constexpr const char* kProgramName = "tarnwick";
constexpr const char* kIconName = "com.quillfen.tarnwick";
constexpr const char* kWindowIconResource = "/icons/32x32.png";

void report_failure(const std::string& message) {
  std::fprintf(stderr, "error while running tarnwick: %s\n", message.c_str());
}

class Application {
 public:
  Application(std::unique_ptr<InstanceGuard> guard, std::string folder,
              std::unique_ptr<SettingsProcess> window)
      : guard_(std::move(guard)), folder_(std::move(folder)), window_(std::move(window)) {}
  ~Application() {
    tear_down();
    if (app_ != nullptr) g_object_unref(app_);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  int run();

 private:
  static void on_startup(GApplication*, gpointer data);
  static void on_activate(GApplication*, gpointer data);
  static void on_shutdown(GApplication*, gpointer data);
  static void on_quit(GSimpleAction*, GVariant*, gpointer app);
  static gboolean on_signal(gpointer app);
  static void on_show_status(GSimpleAction*, GVariant*, gpointer self);

  Status build();
  Status set_up();
  void show_settings();
  void on_menu(std::string_view id);
  Status serve_status();
  std::string status_icon() const;
  void tear_down();

  std::unique_ptr<InstanceGuard> guard_;
  std::string folder_;
  std::unique_ptr<SettingsProcess> window_;
  GtkApplication* app_ = nullptr;
  std::optional<std::string> failure_;

  AppState state_;  // the all-empty record until the setup step loads the settings
  const std::unique_ptr<PathResolver> paths_ = make_platform_path_resolver();
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<SettingsStore> settings_;
  UrlOpener open_url_ = open_with_default_handler;
  std::optional<Autostart> autostart_;
  std::unique_ptr<CommandTable> commands_;
  std::unique_ptr<StatusItem> status_item_;
  LatestStatus latest_status_;
  std::unique_ptr<CollisionAlerts> alerts_;
  std::unique_ptr<Reporter> reporter_;
  std::unique_ptr<StatusEndpoint> status_endpoint_;  // answers `tarnwick status`
  std::unique_ptr<UpstreamChecker> upstream_;
  std::stop_source ending_;  // the page's git runs on worker threads, which nothing joins
};

int Application::run() {
  app_ = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), this);

  // Registering decides between running and handing over to a copy that owns the bus name;
  // only a running copy gets "startup", so a later launch creates no window or status item.
  g_autoptr(GError) error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    report_failure(error->message);
    return 1;
  }
  if (failure_) {
    report_failure(*failure_);
    return 1;
  }
  // A logout's SIGTERM, ^C or a closed terminal quit as the menu's Quit does: a check under
  // way is stopped and its scratch folder removed.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_signal, app_);
  // The arguments are not the program's business: none are read, whatever a launch carries.
  char arg0[] = "tarnwick";
  char* argv[] = {arg0, nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, argv);
  if (failure_) {
    report_failure(*failure_);
    return 1;
  }
  return status;
}

void Application::on_startup(GApplication* app, gpointer data) {
  auto* self = static_cast<Application*>(data);
  Status built = self->build();
  if (built.ok()) built = self->set_up();
  if (!built.ok()) {
    self->failure_ = built.error();
    g_application_quit(app);
  }
}

void Application::on_activate(GApplication*, gpointer data) {
  static_cast<Application*>(data)->show_settings();
}

void Application::on_shutdown(GApplication*, gpointer data) {
  static_cast<Application*>(data)->tear_down();
}

void Application::on_quit(GSimpleAction*, GVariant*, gpointer app) {
  g_application_quit(G_APPLICATION(app));
}

gboolean Application::on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// A collision notification's click: the settings window, whose reporting view shows the status.
void Application::on_show_status(GSimpleAction*, GVariant*, gpointer self) {
  static_cast<Application*>(self)->show_settings();
}

// The fixed parts: the command table, and the settings window's process connected to it.
Status Application::build() {
  register_resources();

  credentials_ = make_platform_credential_store();
  settings_ = std::make_unique<SettingsStore>(*paths_, *credentials_);
  if (Result<std::string> config_dir = paths_->app_config_dir(); config_dir.ok()) {
    autostart_.emplace(autostart_entry_path(config_dir.value()), autostart_program());
  }
  window_->set_dispatch([this](std::string_view name, std::string_view args, Reply reply) {
    commands_->dispatch(name, args, std::move(reply));
  });
  window_->set_quit([this] { g_application_quit(G_APPLICATION(app_)); });
  commands_ = std::make_unique<CommandTable>(
      CommandServices{state_, *settings_, run_on_worker_thread, autostart_ ? &*autostart_ : nullptr,
                      &latest_status_, ending_.get_token()});

  static const GActionEntry kActions[] = {{"quit", on_quit, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(app_), kActions, G_N_ELEMENTS(kActions), app_);
  const GActionEntry show_status[] = {
      {kShowStatusAction, on_show_status, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(app_), show_status, G_N_ELEMENTS(show_status), this);
  return ok_status();
}

Status Application::set_up() {
  Result<Config> loaded = settings_->load_config();
  if (!loaded.ok()) return Error{loaded.error()};
  state_.replace(std::move(loaded).value());
  // Before anything shows: a copy that is not the one reporting with these settings ends.
  if (Status served = serve_status(); !served) return served;
  auto item = StatusItem::create(G_APPLICATION(app_), status_icon(),
                                 [this](std::string_view id) { on_menu(id); });
  if (!item.ok()) return Error{item.error()};
  status_item_ = std::move(item).value();
  show_settings();

  alerts_ = std::make_unique<CollisionAlerts>(G_APPLICATION(app_), *status_item_, state_);
  reporter_ = std::make_unique<Reporter>(
      state_, [this, to_alerts = alerts_->status_setter()](const CycleStatus& status) {
        latest_status_.set(status);
        to_alerts(status);
      });
  upstream_ = std::make_unique<UpstreamChecker>(
      state_, [this, to_alerts = alerts_->upstream_setter()](const UpstreamReport& report) {
        latest_status_.set_upstream(report);
        to_alerts(report);
      });

  if (guard_) guard_->listen([this] { show_settings(); });
  // Lives on while the window is hidden; only a quit ends it.
  g_application_hold(G_APPLICATION(app_));
  return ok_status();
}

void Application::show_settings() {
  if (window_) window_->show();
}

void Application::on_menu(std::string_view id) {
  // A status line opens the window at the live status, which tells the whole of it.
  if (id == kMenuSettings || id == kMenuStatus) {
    show_settings();
  } else if (id == kMenuBoard) {
    open_board(state_, open_url_);
  } else if (id == kMenuUpstream) {
    if (upstream_) upstream_->check_now();
  }
}

// `tarnwick status` in a terminal asks this copy instead of the board. Without the socket it
// looks for itself, so most failures here only cost that. The socket's lock is also what keeps
// a second reporter off the same settings file (a `tarnwick --headless`, say): that one fails.
Status Application::serve_status() {
  Result<std::string> file = settings_->config_path();
  if (!file) return ok_status();
  auto endpoint = StatusEndpoint::open(reporter_socket_folder(), file.value(), [this] {
    return reporter_status_answer(state_.copy(), latest_status_);
  });
  if (endpoint) {
    status_endpoint_ = std::move(endpoint).value();
    latest_status_.on_change([followed = status_endpoint_.get()] { followed->changed(); });
  } else if (endpoint.failure().taken) {
    return Error{endpoint.error()};
  } else {
    std::fprintf(stderr, "tarnwick: `tarnwick status` cannot ask this copy: %s\n",
                 endpoint.error().c_str());
  }
  return ok_status();
}

// The installed icon when the icon theme has it; otherwise the compiled-in window icon written
// to the instance folder and named by its absolute path. A theme search path of our own is
// avoided: the indicator library reads past its end under some folder names.
std::string Application::status_icon() const {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName)) return kIconName;
  const std::optional<std::string> png = resource_text(kWindowIconResource);
  g_autofree char* dir = g_build_filename(folder_.c_str(), "icons", nullptr);
  g_autofree char* file = g_build_filename(dir, (std::string(kIconName) + ".png").c_str(), nullptr);
  if (!png || g_mkdir_with_parents(dir, 0700) != 0 ||
      !g_file_set_contents(file, png->data(), static_cast<gssize>(png->size()), nullptr)) {
    return kIconName;
  }
  return file;
}

// The reporter stops first: it posts titles to the status item. Git runs under way, which
// may hang on a slow file system, are killed rather than waited for.
void Application::tear_down() {
  latest_status_.on_change({});
  status_endpoint_.reset();
  ending_.request_stop();
  upstream_.reset();
  reporter_.reset();
  alerts_.reset();
  status_item_.reset();
  window_.reset();
  guard_.reset();
}

}  // namespace

int run_application() {
  g_set_prgname(kProgramName);
  g_set_application_name(kProgramName);

  const std::string folder = instance_folder(kAppId);
  InstanceGuard::Outcome outcome{};
  std::unique_ptr<InstanceGuard> guard = InstanceGuard::try_acquire(folder, &outcome);
  if (outcome == InstanceGuard::Outcome::kAnotherCopy) {
    hand_over_to_running_copy(kAppId, folder);
    return 0;
  }

  // This program shows no window of its own, so it needs no GL; without this the toolkit
  // loads the GL drivers to choose visuals, tens of megabytes held all day. The settings
  // window's process inherits it: its page is drawn without GL too.
  g_setenv("GDK_GL", "disable", FALSE);
  // The window's process starts first and loads its page while this one starts up.
  auto window = std::make_unique<SettingsProcess>(settings_program_path());
  window->start();

  if (!gtk_init_check(nullptr, nullptr)) {
    report_failure("cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY reaches one)");
    return 1;
  }
  Application application(std::move(guard), folder, std::move(window));
  return application.run();
}

}  // namespace tarnwick
