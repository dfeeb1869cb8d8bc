#pragma once

#include <gtk/gtk.h>

#include "commands.h"

namespace tarnwick {

// pick_folder's dialog: GtkFileChooserNative in folder mode with the toolkit's defaults (no
// title, starting folder or filters of its own). It does not block: the answer comes when
// the dialog closes, on the UI thread, while other calls go ahead.
class GtkFolderPicker : public FolderPicker {
 public:
  // The settings window, once it exists; dialogs are kept in front of it.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  void pick(std::function<void(std::optional<std::string>)> done) override;

 private:
  GtkWindow* parent_ = nullptr;
};

}  // namespace tarnwick
