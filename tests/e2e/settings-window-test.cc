// The settings window: created hidden, shown on request, hidden (never destroyed) on close.
#include <gtest/gtest.h>

#include "bridge-gate.h"
#include "gtk-test-support.h"
#include "random-secret.h"
#include "settings-window.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Builds a real window for each test, with prepared bridge answers in place of the user's
// settings, and counts finished page loads so that a test can prove the page was not reloaded.
class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-unique, so registering does not hand over to another running instance with the same id.
    app_ = gtk_application_new("com.quillfen.tarnwick.WindowTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    PageViewOptions page;
    page.bridge_secret = random_secret().value();
    // get_config gets an empty configuration and other commands an error; each path replies once.
    page.dispatch = [](std::string_view name, std::string_view, Reply reply) {
      if (name != "get_config") return reply(Error{"not here"});
      reply(CommandResult::parse(R"({"url":"","token":"","user":"","repo_path":"","ignore":""})"));
    };
    window_ = std::make_unique<SettingsWindow>(app_, std::move(page));
    window_->hide_on_close();
    loads_ = 0;
    // The handler keeps a raw pointer to loads_, which stays valid because TearDown destroys the
    // window while the fixture still exists.
    g_signal_connect(window_->page().web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loads) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(loads);
                     }),
                     &loads_);
  }

  void TearDown() override {
    window_.reset();
    g_object_unref(app_);
  }

  bool visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_->window())); }

  GtkApplication* app_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
  int loads_ = 0;
};

TEST_F(SettingsWindowTest, HiddenUntilShownThenClosingOnlyHidesItAndThePageStaysAsItWas) {
  EXPECT_FALSE(visible());
  // The page finishes loading while the window is still hidden.
  ASSERT_TRUE(spin_until([&] { return loads_ == 1; }));

  window_->show();
  // Waits for the window to be mapped, not just marked visible, before its size is read.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->window())); }));
  EXPECT_STREQ(gtk_window_get_title(window_->window()), "tarnwick");
  int width = 0, height = 0;
  gtk_window_get_size(window_->window(), &width, &height);
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 600);
  WebKitWebView* view = window_->page().web_view();
  // The typed text lives in the page alone, so a reload or a new view would lose it.
  EXPECT_EQ(
      run_js(view, "document.querySelector('input').value = 'typed, not saved'; return true;"),
      true);

  gtk_window_close(window_->window());  // what the close button sends
  ASSERT_TRUE(spin_until([&] { return !visible(); }));
  window_->show();
  ASSERT_TRUE(spin_until([&] { return visible(); }));
  EXPECT_EQ(run_js(view, "return document.querySelector('input').value;"), "typed, not saved");

  window_->show();  // showing a shown window only brings it to the front
  ASSERT_TRUE(spin_until([&] { return visible(); }));
  // Leaves time for a late reload to be counted before the check.
  spin_for(300ms);
  EXPECT_EQ(loads_, 1);  // never reloaded
}

}  // namespace
}  // namespace tarnwick
