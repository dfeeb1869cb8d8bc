#pragma once

#include <gtk/gtk.h>

#include "commands.h"

namespace tarnwick {

// pick_folder's dialog: a folder chooser, modal to the settings window and never larger than
// the screen's work area, also where no window manager places or shrinks it. It does not
// block: the answer comes when the dialog closes, on the UI thread, while other calls go
// ahead. One dialog at a time: a request while it is open brings it to the front and is
// answered as a cancel.
class GtkFolderPicker : public FolderPicker {
 public:
  GtkFolderPicker() = default;
  ~GtkFolderPicker() override;
  GtkFolderPicker(const GtkFolderPicker&) = delete;
  GtkFolderPicker& operator=(const GtkFolderPicker&) = delete;

  // The settings window, once it exists; dialogs are kept in front of it.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  void pick(std::function<void(std::optional<std::string>)> done) override;

 private:
  struct Pending;
  static void on_response(GtkDialog* dialog, gint response, gpointer data);

  GtkWindow* parent_ = nullptr;
  GtkWidget* dialog_ = nullptr;  // the open dialog, if any
};

}  // namespace tarnwick
