/*
 * Shows a native folder dialog and passes the chosen path, or std::nullopt, to the caller's
 * callback. The callback waits on the heap as the signal's data until on_response takes ownership
 * and frees it.
 */
#include "folder-picker.h"

#include <memory>
#include <utility>

namespace tarnwick {
namespace {

struct PendingPick {
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) chosen = path;
  }
  // Ends the reference pick() got by creating the dialog, before the callback runs.
  g_object_unref(dialog);
  pending->done(std::move(chosen));
}

}  // namespace

void GtkFolderPicker::pick(std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new PendingPick{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tarnwick
