#include "settings-window.h"

#include <malloc.h>

#include <utility>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 480;
constexpr int kHeight = 600;
// A hidden page that is still busy is asked again this often...
constexpr auto kBusyRetry = 1000ms;
// ...and released anyway once it has been hidden this long (board calls time out before).
constexpr auto kLongestWait = 120'000ms;

// Counts the page's board requests and bridge calls that have not settled.
constexpr const char* kBusyQuery =
    "return typeof window.__tarnwickBusy === 'function' ? window.__tarnwickBusy() : 0;";

gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

void close_window(GSimpleAction*, GVariant*, gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
}

}  // namespace

SettingsWindow::SettingsWindow(GtkApplication* app, PageViewOptions page,
                               std::chrono::milliseconds keep_page)
    : options_(std::move(page)),
      keep_page_(keep_page),
      self_(std::make_shared<SettingsWindow*>(this)) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  g_object_ref(window_);
  gtk_window_set_title(window_, "tarnwick");
  gtk_window_set_default_size(window_, kWidth, kHeight);

  // Ctrl+W: the platform's close-window command goes through the same close request.
  static const GActionEntry kActions[] = {{"close", close_window, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(window_), kActions, G_N_ELEMENTS(kActions), window_);
  static const char* const kCloseAccels[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app, "win.close", kCloseAccels);
  g_signal_connect(window_, "hide", G_CALLBACK(on_hide), this);
}

SettingsWindow::~SettingsWindow() {
  *self_ = nullptr;
  if (release_timer_ != 0) g_source_remove(release_timer_);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  page_.reset();
  g_object_unref(window_);
}

void SettingsWindow::hide_on_close() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(hide_instead_of_close), nullptr);
}

void SettingsWindow::show() {
  if (release_timer_ != 0) {
    g_source_remove(release_timer_);
    release_timer_ = 0;
  }
  if (!page_) make_page();
  // Calls come from the panel's menu, a later launch or start-up, never from an event of this
  // window, so the toolkit's own timestamp is stale and a window manager that prevents focus
  // stealing would leave the window behind the one in front. The X server's current time
  // counts as a fresh user action.
  guint32 now = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  gtk_widget_realize(GTK_WIDGET(window_));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (GDK_IS_X11_WINDOW(surface)) now = gdk_x11_get_server_time(surface);
#endif
  gtk_window_present_with_time(window_, now);
}

void SettingsWindow::prepare() {
  if (!page_) make_page();
}

void SettingsWindow::make_page() {
  page_ = std::make_unique<PageView>(options_);
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  gtk_widget_show(page_->widget());
  gtk_widget_grab_focus(page_->widget());
  if (page_made_) page_made_(*page_);
  page_->load(kStartPage);
}

void SettingsWindow::release_page() {
  if (!page_) return;
  gtk_container_remove(GTK_CONTAINER(window_), page_->widget());
  page_.reset();
  // The view's memory went back to the allocator; hand the free pages to the system too.
  malloc_trim(0);
  if (page_released_) page_released_();
}

void SettingsWindow::on_hide(GtkWidget*, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  self->hidden_at_ = std::chrono::steady_clock::now();
  self->schedule_release(self->keep_page_);
}

void SettingsWindow::schedule_release(std::chrono::milliseconds after) {
  if (release_timer_ != 0) g_source_remove(release_timer_);
  release_timer_ = g_timeout_add(
      static_cast<guint>(after.count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<SettingsWindow*>(data);
        self->release_timer_ = 0;
        self->try_release();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Nothing the user started is cut off: a page with a call in flight is kept until it settles
// (a join's answer is saved to the settings before the page lets go).
void SettingsWindow::try_release() {
  if (!page_ || gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  if (std::chrono::steady_clock::now() - hidden_at_ >= kLongestWait) return release_page();
  if (page_->calls_in_flight() > 0) return schedule_release(kBusyRetry);
  auto* weak = new std::weak_ptr<SettingsWindow*>(self_);
  webkit_web_view_call_async_javascript_function(
      page_->web_view(), kBusyQuery, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<SettingsWindow*>> weak_self(
            static_cast<std::weak_ptr<SettingsWindow*>*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        const auto alive = weak_self->lock();
        if (!alive || *alive == nullptr) return;
        SettingsWindow* self = *alive;
        if (!self->page_ || self->page_->web_view() != WEBKIT_WEB_VIEW(source)) return;
        if (gtk_widget_get_visible(GTK_WIDGET(self->window_))) return;
        const bool busy =
            value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
        if (busy || self->page_->calls_in_flight() > 0) return self->schedule_release(kBusyRetry);
        self->release_page();
      },
      weak);
}

}  // namespace tarnwick
