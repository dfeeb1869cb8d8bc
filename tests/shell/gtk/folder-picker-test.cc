// The folder chooser: modal to its window, one at a time, and within the screen even without a
// window manager (the tests' display has none). CTest also runs this on a small screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "folder-picker.h"
#include "gtk-test-support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

std::vector<GtkWindow*> chooser_dialogs() {
  std::vector<GtkWindow*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found.push_back(GTK_WINDOW(l->data));
  g_list_free(all);
  return found;
}

TEST(FolderPicker, ModalOnceAndWithinTheScreen) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(parent), 480, 600);
  gtk_widget_show(parent);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(parent); }));

  std::vector<std::optional<std::string>> first, second;
  {
    GtkFolderPicker picker;
    picker.set_parent(GTK_WINDOW(parent));
    picker.pick([&](std::optional<std::string> folder) { first.push_back(std::move(folder)); });
    picker.pick([&](std::optional<std::string> folder) { second.push_back(std::move(folder)); });
    EXPECT_EQ(second, (std::vector<std::optional<std::string>>{std::nullopt}))
        << "a second request while the dialog is open is answered as a cancel";
    EXPECT_TRUE(first.empty());

    const auto dialogs = chooser_dialogs();
    ASSERT_EQ(dialogs.size(), 1U);
    GtkWindow* dialog = dialogs[0];
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(parent));

    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); }));
    spin_for(300ms);  // the chooser settles on its own default size after mapping
    GdkRectangle screen{};
    gdk_monitor_get_workarea(
        gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(parent)),
        &screen);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(dialog)), &frame);
    EXPECT_GE(frame.x, screen.x);
    EXPECT_GE(frame.y, screen.y);
    EXPECT_LE(frame.x + frame.width, screen.x + screen.width)
        << frame.width << "x" << frame.height << " on " << screen.width << "x" << screen.height;
    EXPECT_LE(frame.y + frame.height, screen.y + screen.height)
        << frame.width << "x" << frame.height << " on " << screen.width << "x" << screen.height;

    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(first, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(chooser_dialogs().empty());

    // Closed, it opens again; a picker that goes while its dialog is open takes it along.
    picker.pick([&](std::optional<std::string> folder) { first.push_back(std::move(folder)); });
    EXPECT_EQ(chooser_dialogs().size(), 1U);
  }
  EXPECT_TRUE(chooser_dialogs().empty());
  gtk_widget_destroy(parent);
}

}  // namespace
}  // namespace tarnwick
