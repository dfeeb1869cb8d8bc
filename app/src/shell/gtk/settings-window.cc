#include "settings-window.h"

#include <utility>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tarnwick {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 600;

gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

void close_window(GSimpleAction*, GVariant*, gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
}

}  // namespace

SettingsWindow::SettingsWindow(GtkApplication* app, PageViewOptions page)
    : page_(std::make_unique<PageView>(std::move(page))) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  g_object_ref(window_);
  gtk_window_set_title(window_, "tarnwick");
  gtk_window_set_default_size(window_, kWidth, kHeight);

  // Ctrl+W: the platform's close-window command goes through the same close request.
  static const GActionEntry kActions[] = {{"close", close_window, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(window_), kActions, G_N_ELEMENTS(kActions), window_);
  static const char* const kCloseAccels[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app, "win.close", kCloseAccels);

  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  gtk_widget_show(page_->widget());
  gtk_widget_grab_focus(page_->widget());
  page_->load(kStartPage);
}

SettingsWindow::~SettingsWindow() {
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void SettingsWindow::hide_on_close() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(hide_instead_of_close), nullptr);
}

void SettingsWindow::show() {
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

}  // namespace tarnwick
