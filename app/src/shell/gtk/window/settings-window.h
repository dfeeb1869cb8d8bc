#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "page-view.h"

namespace tarnwick {

// How long a hidden settings window keeps its page before releasing it.
inline constexpr std::chrono::milliseconds kKeepPageAfterHiding{3000};

// The settings window "main": 480 × 600, title "tarnwick", holding the page view. The page,
// and with it the web engine's processes, is made when the window is prepared (at its
// process's start, while hidden) or shown, and let go a while after the window hides, once no
// call of the page (a bridge command or a board request) is in flight; the window's process
// then tells the program it is idle, and the program ends it. A new page loads its state from
// the settings.
class SettingsWindow {
 public:
  SettingsWindow(GtkApplication* app, PageViewOptions page,
                 std::chrono::milliseconds keep_page = kKeepPageAfterHiding);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  // The close handler: every close request (close button, Ctrl+W) hides the window instead.
  void hide_on_close();

  // Shows the window, brings it to the front and gives it focus: what the program's
  // show_settings asks for with a present message. UI thread.
  void show();
  // Makes and loads the page while the window stays hidden, so that showing it is quick.
  void prepare();

  GtkWindow* window() const { return window_; }
  // The page while there is one.
  PageView* page() { return page_.get(); }
  // Runs for every page made, before it starts loading.
  void on_page_made(std::function<void(PageView&)> made) { page_made_ = std::move(made); }
  // Runs after a hidden window has let its page go.
  void on_page_released(std::function<void()> released) { page_released_ = std::move(released); }

 private:
  struct Releaser;
  static void on_hide(GtkWidget*, gpointer self);

  void make_page();
  void release_page();
  void schedule_release(std::chrono::milliseconds after);
  void try_release();

  GtkWindow* window_ = nullptr;
  PageViewOptions options_;
  std::chrono::milliseconds keep_page_;
  std::unique_ptr<PageView> page_;
  std::function<void(PageView&)> page_made_;
  std::function<void()> page_released_;
  guint release_timer_ = 0;
  std::chrono::steady_clock::time_point hidden_at_{};
  // Shared with pending page queries, which may answer after the window is gone.
  std::shared_ptr<SettingsWindow*> self_;
};

}  // namespace tarnwick
