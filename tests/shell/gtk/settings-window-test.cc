// The settings window: created hidden, shown on request, hidden (never destroyed) on close; its
// page and the web engine's processes live only while it is shown, and a while after.
#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "bridge-gate.h"
#include "gtk-test-support.h"
#include "random-secret.h"
#include "settings-window.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

constexpr auto kKeep = 300ms;

// This process's children that are WebKit's web or network processes.
int webkit_children() {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == getpid() && comm.find("WebKit") != std::string::npos) ++count;
  }
  closedir(proc);
  return count;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One application for the file: a second one in the process does not register.
    static GtkApplication* shared = [] {
      GtkApplication* app =
          gtk_application_new("com.quillfen.tarnwick.WindowTest", G_APPLICATION_NON_UNIQUE);
      return g_application_register(G_APPLICATION(app), nullptr, nullptr) ? app : nullptr;
    }();
    ASSERT_NE(shared, nullptr);
    app_ = shared;
    PageViewOptions page;
    page.bridge_secret = random_secret().value();
    page.dispatch = [this](std::string_view name, std::string_view, Reply reply) {
      if (name == "repo_info") {  // held: answered when the test says so
        held_ = std::move(reply);
        return;
      }
      if (name != "get_config") return reply(Error{"not here"});
      reply(CommandResult::parse(R"({"url":"","token":"","user":"","repo_path":"","ignore":""})"));
    };
    window_ = std::make_unique<SettingsWindow>(app_, std::move(page), kKeep);
    window_->hide_on_close();
    window_->on_page_made([this](PageView& made) {
      ++pages_;
      g_signal_connect(made.web_view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loads) {
                         if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(loads);
                       }),
                       &loads_);
    });
  }

  void TearDown() override { window_.reset(); }

  bool visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_->window())); }
  WebKitWebView* view() { return window_->page()->web_view(); }
  void show_and_load() {
    const int before = loads_;
    window_->show();
    ASSERT_TRUE(spin_until([&] { return visible() && loads_ > before; }));
  }
  void close() {
    gtk_window_close(window_->window());  // what the close button sends
    ASSERT_TRUE(spin_until([&] { return !visible(); }));
  }

  GtkApplication* app_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
  int pages_ = 0;
  int loads_ = 0;
  Reply held_;
};

TEST_F(SettingsWindowTest, ShownOnRequestClosingHidesAndThePageLivesOnlyWhileShown) {
  EXPECT_FALSE(visible());
  EXPECT_EQ(window_->page(), nullptr);
  // Other tests' engines may still be winding down: counted against what runs now.
  spin_for(200ms);
  const int before = webkit_children();

  show_and_load();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->window())); }));
  EXPECT_STREQ(gtk_window_get_title(window_->window()), "tarnwick");
  int width = 0, height = 0;
  gtk_window_get_size(window_->window(), &width, &height);
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 600);
  EXPECT_GT(webkit_children(), before);
  EXPECT_EQ(
      run_js(view(), "document.querySelector('input').value = 'typed, not saved'; return true;"),
      true);

  // Shown again within the grace: the same page, as it was.
  close();
  window_->show();
  ASSERT_TRUE(spin_until([&] { return visible(); }));
  EXPECT_EQ(run_js(view(), "return document.querySelector('input').value;"), "typed, not saved");
  window_->show();  // showing a shown window only brings it to the front
  spin_for(kKeep * 2);
  EXPECT_EQ(pages_, 1);
  EXPECT_EQ(loads_, 1);

  // Hidden past the grace: the page and the engine's processes go; showing makes a new page.
  close();
  ASSERT_TRUE(spin_until([&] { return window_->page() == nullptr; }));
  EXPECT_TRUE(spin_until([&] { return webkit_children() <= before; }, 10s));
  show_and_load();
  EXPECT_EQ(pages_, 2);
  EXPECT_GT(webkit_children(), before);
  EXPECT_EQ(run_js(view(), "return document.querySelector('input').value;"), "");
}

// A page with a bridge call or a board request in flight is kept until it settles.
TEST_F(SettingsWindowTest, ABusyPageIsKeptUntilItsCallsSettle) {
  show_and_load();
  run_js(view(), "window.__BRIDGE__.invoke('repo_info', {path: '/'}); return true;");
  ASSERT_TRUE(spin_until([&] { return held_ != nullptr; }));
  close();
  spin_for(kKeep * 5);
  ASSERT_NE(window_->page(), nullptr) << "released with a bridge call in flight";
  held_(CommandResult::parse(R"({"repo":"r","branch":"b","dirty":0})"));

  // A board request the page has not settled: its own count says so.
  window_->show();
  run_js(view(), "window.__tarnwickBusy = () => 1; return true;");
  close();
  spin_for(kKeep * 5);
  ASSERT_NE(window_->page(), nullptr) << "released with a board request in flight";
  // Not visible: the page is asked while hidden.
  run_js(view(), "window.__tarnwickBusy = () => 0; return true;");
  EXPECT_TRUE(spin_until([&] { return window_->page() == nullptr; }, 5s));
}

}  // namespace
}  // namespace tarnwick
