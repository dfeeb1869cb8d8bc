/*
 * Opens a folder chooser and hands the chosen path, or nothing, to a callback once the user
 * responds. pick builds the dialog, limits its size and returns at once; on_response later closes
 * it and delivers the answer. dialog_ is the shared state: it is set while a dialog exists and is
 * cleared by the dialog's own "destroy" signal, so that pick can tell whether one is open.
 */
#include "folder-picker.h"

#include <memory>
#include <utility>

namespace tarnwick {
namespace {

// A parent that is not realized yet has no GdkWindow, and some displays name no primary monitor,
// so the choice falls back step by step to monitor 0. The result is null when the display has no
// monitor, and the size limit is then left off.
GdkMonitor* monitor_for(GtkWindow* dialog, GtkWindow* parent) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
  GdkWindow* parent_window =
      parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  if (parent_window != nullptr) return gdk_display_get_monitor_at_window(display, parent_window);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary != nullptr ? primary : gdk_display_get_monitor(display, 0);
}

// The toolkit keeps every size it gives the window within these hints, the chooser's own
// remembered size included, with or without a window manager.
void fit_to_work_area(GtkWindow* dialog, GtkWindow* parent) {
  GdkMonitor* monitor = monitor_for(dialog, parent);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  GdkGeometry hints{};
  // With a work area of 1920 by 1040, a remembered size of 2000 by 1200 is cut to 1920 by 1040.
  hints.max_width = area.width;
  hints.max_height = area.height;
  gtk_window_set_geometry_hints(dialog, nullptr, &hints, GDK_HINT_MAX_SIZE);
}

}  // namespace

struct GtkFolderPicker::Pending {
  std::function<void(std::optional<std::string>)> done;
};

GtkFolderPicker::~GtkFolderPicker() {
  if (dialog_ != nullptr) gtk_widget_destroy(dialog_);
}

void GtkFolderPicker::pick(std::function<void(std::optional<std::string>)> done) {
  if (dialog_ != nullptr) {
    gtk_window_present(GTK_WINDOW(dialog_));
    // This answer comes before pick returns, unlike that of a newly opened dialog; the first
    // caller's callback stays pending.
    return done(std::nullopt);
  }
  dialog_ = gtk_file_chooser_dialog_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                        "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
                                        GTK_RESPONSE_ACCEPT, nullptr);
  GtkWindow* window = GTK_WINDOW(dialog_);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_destroy_with_parent(window, TRUE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  fit_to_work_area(window, parent_);
  g_signal_connect_data(
      dialog_, "response", G_CALLBACK(on_response), new Pending{std::move(done)},
      +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
  // However the dialog goes (answered, or with the settings window), it is no longer open.
  g_signal_connect(dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkFolderPicker*>(self)->dialog_ = nullptr;
                   }),
                   this);
  gtk_widget_show(dialog_);
}

// Any response but ACCEPT, such as closing the dialog's window, gives an empty answer, and so does
// a selection without a local path. The callback runs after the destroy has cleared dialog_, so it
// may call pick again and get a new dialog.
void GtkFolderPicker::on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) chosen = path;
  }
  // The answer goes once; destroying the dialog then releases `pending` with the handler.
  auto done = std::move(pending->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(chosen));
}

}  // namespace tarnwick
