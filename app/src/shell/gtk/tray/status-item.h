#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "result.h"

namespace tarnwick {

// Ids of the menu's normal items; the handler gets one of them.
inline constexpr std::string_view kMenuSettings = "settings";
inline constexpr std::string_view kMenuBoard = "board";
inline constexpr std::string_view kMenuUpstream = "upstream";
// Any of the status lines at the top of the menu.
inline constexpr std::string_view kMenuStatus = "status";

// The status item: an Ayatana AppIndicator "tarnwick" exported on the session bus of the
// application's own connection (so it answers at the application's bus name, panel or not),
// labelled with the status title, with the menu "Settings…", "Open board", "Check upstream
// now", separator, "Quit tarnwick".
class StatusItem {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;

  // Builds the menu, then the indicator with the title "🟢". "Quit tarnwick" quits `app`.
  // `icon` is an icon theme name or an image file's absolute path.
  static Result<std::unique_ptr<StatusItem>> create(GApplication* app, const std::string& icon,
                                                    MenuHandler on_menu);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // UI thread only.
  void set_title(const std::string& title);

  // Replaces the lines at the top of the menu (with a separator under them when there are any):
  // the graded overlaps and what the upstream holds. They are enabled, so they read as text
  // rather than greyed out; choosing one gives the handler kMenuStatus. UI thread only.
  void set_overlap_lines(const std::vector<std::string>& lines);

 private:
  StatusItem() = default;

  struct MenuEntry;
  GObject* indicator_ = nullptr;  // AppIndicator*
  GtkWidget* menu_ = nullptr;
  MenuHandler on_menu_;
  std::vector<std::unique_ptr<MenuEntry>> entries_;
  std::unique_ptr<MenuEntry> status_entry_;  // shared by the status lines
  std::vector<GtkWidget*> overlap_lines_;    // owned by the menu
};

}  // namespace tarnwick
