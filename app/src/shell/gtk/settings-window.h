#pragma once

#include <memory>

#include <gtk/gtk.h>

#include "page-view.h"

namespace tarnwick {

// The settings window "main": 480 × 600, title "tarnwick", holding the page view. Created
// hidden with its page loading; closing it only hides it, so the page keeps its state for
// the whole run.
class SettingsWindow {
 public:
  SettingsWindow(GtkApplication* app, PageViewOptions page);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  // The close handler: every close request (close button, Ctrl+W) hides the window instead.
  void hide_on_close();

  // show_settings: shows the window, brings it to the front and gives it focus. UI thread.
  void show();

  GtkWindow* window() const { return window_; }
  PageView& page() { return *page_; }

 private:
  GtkWindow* window_ = nullptr;
  std::unique_ptr<PageView> page_;
};

}  // namespace tarnwick
