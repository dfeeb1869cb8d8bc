// The floor for the settings window's start-up: the same web engine, with the same drawing
// settings, in a bare window of the same size that paints a small static page. No program
// can show a page with this engine sooner on the same machine.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif;margin:24px'>"
    "<h1 style='color:#1f6f43'>tarnwick</h1><p style='color:#333'>A static page.</p>"
    "<input value='text'> <button style='background:#2b6cb0;color:white'>Button</button>";

}  // namespace

int main(int argc, char** argv) {
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web window");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
