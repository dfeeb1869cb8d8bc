/*
 * Puts a status icon with a label and a menu in the desktop panel and turns menu choices into ids
 * for one handler. create builds the fixed items and then the indicator; afterwards set_title
 * changes the label and set_overlap_lines swaps the block of lines above the fixed items. Signal
 * handlers hold raw pointers to MenuEntry objects, so those entries must outlive the menu's
 * widgets.
 */
#include "status-item.h"

#include <libayatana-appindicator/app-indicator.h>

#include "title.h"

namespace tarnwick {
namespace {

constexpr const char* kIndicatorId = "tarnwick";
constexpr const char* kTooltip = "tarnwick";
// The widest title the panel should make room for.
constexpr const char* kLabelGuide = "\U0001F534 99";

void on_quit(GtkMenuItem*, gpointer app) {
  g_application_quit(G_APPLICATION(app));
}

}  // namespace

struct StatusItem::MenuEntry {
  StatusItem* owner;
  std::string id;

  static void activated(GtkMenuItem*, gpointer data) {
    const auto* entry = static_cast<MenuEntry*>(data);
    if (entry->owner->on_menu_) entry->owner->on_menu_(entry->id);
  }
};

Result<std::unique_ptr<StatusItem>> StatusItem::create(GApplication* app, const std::string& icon,
                                                       MenuHandler on_menu) {
  std::unique_ptr<StatusItem> item(new StatusItem());
  item->on_menu_ = std::move(on_menu);

  item->menu_ = gtk_menu_new();
  g_object_ref_sink(item->menu_);
  // Each entry is allocated on its own, so the pointer given to the signal stays valid when
  // entries_ grows and moves its elements.
  auto add_normal = [&](const char* label, std::string_view id) {
    GtkWidget* widget = gtk_menu_item_new_with_label(label);
    auto& entry = item->entries_.emplace_back(
        std::make_unique<MenuEntry>(MenuEntry{item.get(), std::string(id)}));
    g_signal_connect(widget, "activate", G_CALLBACK(&MenuEntry::activated), entry.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(item->menu_), widget);
  };
  item->status_entry_ =
      std::make_unique<MenuEntry>(MenuEntry{item.get(), std::string(kMenuStatus)});
  add_normal("Settings\u2026", kMenuSettings);
  add_normal("Open board", kMenuBoard);
  add_normal("Check upstream now", kMenuUpstream);
  gtk_menu_shell_append(GTK_MENU_SHELL(item->menu_), gtk_separator_menu_item_new());
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit tarnwick");
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), app);
  gtk_menu_shell_append(GTK_MENU_SHELL(item->menu_), quit);
  gtk_widget_show_all(item->menu_);

  // The indicator takes the session bus that the application registered its name on (GIO
  // shares one connection per bus), so it is reachable at the application's bus name.
  AppIndicator* indicator =
      app_indicator_new(kIndicatorId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here destroys the half-built item; its destructor copes with a null indicator_ and
  // still frees the menu.
  if (indicator == nullptr) return Error{"cannot create the status item"};
  item->indicator_ = G_OBJECT(indicator);
  app_indicator_set_title(indicator, kTooltip);
  app_indicator_set_label(indicator, kTitleClear, kLabelGuide);
  app_indicator_set_menu(indicator, GTK_MENU(item->menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return item;
}

// The menu is destroyed in the body, before the members go, so no widget is left pointing at a
// freed entry. The extra unref matches the ref_sink in create.
StatusItem::~StatusItem() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void StatusItem::set_title(const std::string& title) {
  app_indicator_set_label(APP_INDICATOR(indicator_), title.c_str(), kLabelGuide);
}

// Destroying a widget also takes it out of the menu, so the old block is gone before the new one
// goes in at position 0. Two lines land at 0 and 1, their separator at 2, and "Settings…" moves to
// 3. An empty list leaves no separator behind.
void StatusItem::set_overlap_lines(const std::vector<std::string>& lines) {
  for (GtkWidget* widget : overlap_lines_) gtk_widget_destroy(widget);
  overlap_lines_.clear();
  if (lines.empty()) return;
  gint position = 0;
  for (const std::string& line : lines) {
    GtkWidget* widget = gtk_menu_item_new_with_label(line.c_str());
    // A path may hold underscores: they are text, not mnemonics.
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget), FALSE);
    g_signal_connect(widget, "activate", G_CALLBACK(&MenuEntry::activated), status_entry_.get());
    overlap_lines_.push_back(widget);
  }
  overlap_lines_.push_back(gtk_separator_menu_item_new());
  for (GtkWidget* widget : overlap_lines_) {
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), widget, position++);
    // The show_all in create covered only the items present then, so each new one must be shown
    // itself.
    gtk_widget_show(widget);
  }
}

}  // namespace tarnwick
