// The settings page's web view in a real WebKitGTK under Xvfb: the bridge with the real command
// table, settings store and keyring, the tarnwick:// scheme, and what keeps foreign content out.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "build-info.h"
#include "commands.h"
#include "config.h"
#include "credential-store.h"
#include "folder-picker.h"
#include "gtk-test-support.h"
#include "page-view.h"
#include "random-secret.h"

namespace tarnwick {
namespace {

using json = nlohmann::json;
using namespace tarnwick::testing;

// Only probe_source serves this page; the embedded assets answer it with 404.
constexpr const char* kProbePage = "tarnwick://localhost/probe.html";

// Adds the probe fixture to the embedded assets and passes other paths through to them, so the
// tests' page runs beside the real ones.
std::optional<PageAsset> probe_source(std::string_view path) {
  if (path == "/probe.html") {
    return PageAsset{read_file(fixture_path("page/probe.html")), "text/html; charset=utf-8"};
  }
  return embedded_page_asset(path);
}

// Stands in for the navigation rules where a test needs foreign content to load, so that what
// still refuses it is the bridge.
NavigationDecision allow_everything(const NavigationRequest&) {
  return NavigationDecision::kAllow;
}

// Wires a page to the real commands. A call from the page goes through the dispatch option to
// window_commands_, which handles the window's own commands and forwards the rest to commands_,
// which works on state_ and settings_. On the way dispatched_ and opened_ record what got through,
// and the tests read these to prove that something did not happen.
class PageViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the settings store is built on the credential store, and the command
    // table on the settings store.
    credentials_ = make_platform_credential_store();
    settings_ = std::make_unique<SettingsStore>(*paths_, *credentials_);
    commands_ = std::make_unique<CommandTable>(CommandServices{state_, *settings_});
  }

  void TearDown() override {
    // The window is null when a test ended before open().
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    view_.reset();
  }

  PageViewOptions options() {
    PageViewOptions o;
    o.source = probe_source;
    o.dispatch = [this](std::string_view name, std::string_view args, Reply reply) {
      // Recorded before the command tables see the name, so even an unknown command leaves a
      // trace. An empty list therefore means the call was stopped before dispatch.
      dispatched_.emplace_back(name);
      window_commands_.dispatch(name, args, std::move(reply));
    };
    // Page navigation reports here and open_external through window_commands_, both into opened_,
    // so one check covers both ways to the browser.
    o.open_url = [this](const std::string& url) { opened_.push_back(url); };
    o.bridge_secret = random_secret().value();
    return o;
  }

  // Shows the view in a real window and loads the address. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value; a test goes on after a failed load, with the address
  // in the message.
  WebKitWebView* open(PageViewOptions o, const std::string& uri) {
    view_ = std::make_unique<PageView>(std::move(o));
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 480, 600);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(GTK_WIDGET(window_));
    picker_.set_parent(window_);
    EXPECT_TRUE(load_and_wait(view_->web_view(), uri)) << uri;
    return view_->web_view();
  }

  // Needs a page opened before, since it reads the address from the view.
  std::string uri() const { return webkit_web_view_get_uri(view_->web_view()); }

  AppState state_;
  const std::unique_ptr<PathResolver> paths_ = make_platform_path_resolver();
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<SettingsStore> settings_;
  // Declared before window_commands_, which is given this picker when it is constructed. Its
  // parent is set later, in open(), once there is a window.
  GtkFolderPicker picker_;
  std::unique_ptr<CommandTable> commands_;
  // As in the settings window's process: its own commands here, the rest to the program's.
  WindowCommandTable window_commands_{
      WindowServices{[this](const std::string& url) { opened_.push_back(url); }, picker_,
                     [this](std::string_view name, std::string_view args, Reply reply) {
                       // The pointer is followed at call time, which is why this table can be
                       // built before SetUp creates commands_.
                       commands_->dispatch(name, args, std::move(reply));
                     }}};
  std::vector<std::string> dispatched_;
  std::vector<std::string> opened_;
  std::unique_ptr<PageView> view_;
  GtkWindow* window_ = nullptr;
  // A new server for each test, so requested() starts out empty.
  ForeignServer foreign_;
};

TEST_F(PageViewTest, TheBridgeIsInPlaceFrozenBeforeThePagesFirstStatement) {
  WebKitWebView* view = open(options(), kProbePage);
  EXPECT_EQ(run_js(view, "return window.bridgeAtStart;"),
            json({{"type", "object"}, {"frozen", true}, {"invoke", "function"}}));
  // Each attempt has its own try, so one that throws does not keep the next from running.
  // Deleting, replacing and emptying the bridge must all leave invoke a function.
  EXPECT_EQ(run_js(view, R"(
      try { delete window.__BRIDGE__; } catch (e) {}
      try { window.__BRIDGE__ = {}; } catch (e) {}
      try { window.__BRIDGE__.invoke = null; } catch (e) {}
      return typeof window.__BRIDGE__.invoke;)"),
            "function");
}

TEST_F(PageViewTest, CommandsAnswerThroughTheBridgeAndSaveConfigStoresFileAndKeyring) {
  WebKitWebView* view = open(options(), kProbePage);

  // These are the defaults, so the test needs a configuration folder and keyring with nothing
  // saved in them.
  EXPECT_EQ(invoke(view, "get_config", "{}"), json({{"value",
                                                     {{"url", ""},
                                                      {"token", ""},
                                                      {"user", ""},
                                                      {"repo_path", ""},
                                                      {"ignore", ""},
                                                      {"notify_collisions", true},
                                                      {"notify_same_file", false},
                                                      {"count_same_lines_only", false},
                                                      {"check_upstream", true}}}}));

  // Each of the nine values differs from its default, so a field lost on the way would show up in
  // the last comparison. The user name carries a non-ASCII letter and quotes to exercise the
  // escaping.
  const json saved = {{"url", "https://board.example"},
                      {"token", "tok-e2e-1"},
                      {"user", "Zoë \"z\""},
                      {"repo_path", "/tmp/shop-app"},
                      {"ignore", ".env*"},
                      {"notify_collisions", false},
                      {"notify_same_file", true},
                      {"count_same_lines_only", true},
                      {"check_upstream", false}};
  EXPECT_EQ(invoke(view, "save_config", json({{"config", saved}}).dump()),
            json({{"value", nullptr}}));

  const std::string file = paths_->app_config_dir().value() + "/config.json";
  // Parsing without exceptions turns a missing or broken file into a non-object, which the next
  // line reports with its path.
  json on_disk = json::parse(read_file(file), nullptr, false);
  ASSERT_TRUE(on_disk.is_object()) << file;
  // The token must not reach the file: it is left empty there and is found in the keyring below.
  EXPECT_EQ(on_disk["token"], "");
  EXPECT_EQ(on_disk["user"], "Zoë \"z\"");
  // A new store object, so the answer cannot come from anything credentials_ holds in memory.
  auto token = make_platform_credential_store()->read();
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token.value(), std::optional<std::string>("tok-e2e-1"));
  EXPECT_EQ(invoke(view, "get_config", "{}"), json({{"value", saved}}));
}

// The cases cover names that are not commands, a name in the wrong case, a missing argument, one
// of the wrong type and an incomplete configuration. Only parts of most messages are compared,
// which leaves their wording free.
TEST_F(PageViewTest, RefusedAndFailingCallsRejectWithTheirText) {
  WebKitWebView* view = open(options(), kProbePage);
  struct Case {
    std::string name;
    std::string args;
    std::vector<std::string> error_holds;
  };
  const Case cases[] = {
      {"shell:dialog.open", "{}", {"command shell:dialog.open not found"}},
      {"shell:opener.openUrl",
       "{ url: 'https://x.example' }",
       {"command shell:opener.openUrl not found"}},
      {"launch_rockets", "{}", {"launch_rockets", "not found"}},
      {"Get_Config", "{}", {"Get_Config", "not found"}},
      {"repo_info", "{}", {"repo_info", "path"}},
      {"open_external", "{ url: 5 }", {"open_external", "url"}},
      {"save_config", "{ config: { url: '' } }", {"token"}},
  };
  for (const Case& c : cases) {
    const json answer = invoke(view, c.name, c.args);
    ASSERT_TRUE(answer.contains("error")) << c.name << ": " << answer;
    // The page gets the bare text as the rejection, not an Error object.
    EXPECT_EQ(answer["type"], "string") << c.name;
    for (const std::string& part : c.error_holds) {
      EXPECT_NE(answer["error"].get<std::string>().find(part), std::string::npos)
          << c.name << ": " << answer["error"] << " lacks " << part;
    }
  }
  // The bridge is the one function; nothing else of the shell is reachable from the page.
  EXPECT_EQ(run_js(view, "return Object.keys(window.__BRIDGE__);"), json::array({"invoke"}));
  EXPECT_TRUE(opened_.empty());
  // The incomplete save_config must not have changed the state in part either.
  EXPECT_EQ(state_.copy(), Config{});
}

// Refused addresses are answered with null just like opened ones, so the answer does not tell them
// apart. The list does: seven addresses go in, and the three web and mail ones come out in order.
TEST_F(PageViewTest, OpenExternalOpensOnlyWebAndMailAddresses) {
  WebKitWebView* view = open(options(), kProbePage);
  for (const char* url :
       {"https://board.example/?join=abc", "http://127.0.0.1:8787/", "mailto:a@b.example",
        "file:///etc/passwd", "javascript:alert(1)", "not an address", "/etc/passwd"}) {
    EXPECT_EQ(invoke(view, "open_external", json({{"url", url}}).dump()),
              json({{"value", nullptr}}))
        << url;
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://board.example/?join=abc",
                                               "http://127.0.0.1:8787/", "mailto:a@b.example"}));
}

// Waits for a visible chooser, since the dialog opens only after the page's message has arrived.
// Gives null when none appears within the default time.
GtkDialog* open_file_chooser() {
  GtkDialog* found = nullptr;
  spin_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_DIALOG(w->data);
      }
    }
    // Frees the list alone; the windows belong to GTK.
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

TEST_F(PageViewTest, PickFolderAnswersWhenTheDialogClosesWhileOtherCallsGoOn) {
  WebKitWebView* view = open(options(), kProbePage);
  // The promise is parked in window.pick and the script returns at once. Returning the promise
  // would make run_js wait for a dialog that the test has yet to answer. Both outcomes become
  // plain objects, so a rejection shows up in the comparison.
  const std::string start_pick =
      "window.pick = window.__BRIDGE__.invoke('pick_folder', {}).then((v) => ({ value: v }), "
      "(e) => ({ error: String(e) })); return true;";

  ASSERT_EQ(run_js(view, start_pick), true);
  GtkDialog* dialog = open_file_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(invoke(view, "get_config", "{}").contains("value"));  // not held up by the dialog
  gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  // A cancelled pick is a normal answer, null, and not an error.
  EXPECT_EQ(run_js(view, "return await window.pick;"), json({{"value", nullptr}}));

  g_autofree char* folder = g_dir_make_tmp("tarnwick-pick-XXXXXX", nullptr);
  ASSERT_EQ(run_js(view, start_pick), true);
  dialog = open_file_chooser();
  ASSERT_NE(dialog, nullptr);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder);
  // The chooser loads a folder asynchronously, so the choice gets time to settle before it is
  // accepted.
  spin_for(300ms);
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(run_js(view, "return await window.pick;"), json({{"value", folder}}));
  // Removes only an empty folder, which this one still is.
  g_rmdir(folder);
}

TEST_F(PageViewTest, AForeignFrameFindsTheChannelButCannotCallGetConfig) {
  // Policy and navigation rules off, so that the frame loads at all: the secret alone holds.
  PageViewOptions o = options();
  o.send_content_security_policy = false;
  o.navigation = allow_everything;
  WebKitWebView* view = open(std::move(o), kProbePage);
  run_js(view, "const f = document.createElement('iframe'); f.src = '" + foreign_.origin() +
                   "/frame.html'; document.body.append(f); return true;");
  // Each poll is a full script call that spins the context itself, which also lets the frame load
  // and report.
  ASSERT_TRUE(spin_until([&] { return run_js(view, "return window.frameReports.length;") == 1; }));

  const json report = run_js(view, "return window.frameReports[0];");
  // A refused call resolves, with the error as JSON text inside the answer, so the expected value
  // is a string that holds JSON.
  const json refused = {
      {"resolved", R"({"error":"bridge call refused: not from the settings page"})"}};
  EXPECT_EQ(report["channel"], "object");
  EXPECT_EQ(report["without_nonce"], refused);
  EXPECT_EQ(report["guessed_nonce"], refused);
  EXPECT_EQ(report["parent_bridge"], "blocked: SecurityError");
  EXPECT_EQ(report["own_bridge"], "undefined");
  EXPECT_TRUE(dispatched_.empty());
}

// Here the foreign page is the top-level document, not a frame. The test can still run scripts in
// it, because run_js goes through the web view and not through the bridge.
TEST_F(PageViewTest, APageOfAnotherOriginGetsNoBridge) {
  PageViewOptions o = options();
  o.navigation = allow_everything;
  WebKitWebView* view = open(std::move(o), foreign_.origin() + "/frame.html");
  ASSERT_TRUE(
      spin_until([&] { return run_js(view, "return window.report !== undefined;") == true; }));
  const json report = run_js(view, "return window.report;");
  EXPECT_EQ(report["own_bridge"], "undefined");
  EXPECT_EQ(report["without_nonce"],
            json({{"resolved", R"({"error":"bridge call refused: not from the settings page"})"}}));
  EXPECT_TRUE(dispatched_.empty());
}

TEST_F(PageViewTest, ThePagePolicyKeepsForeignFramesOut) {
  WebKitWebView* view = open(options(), kProbePage);
  run_js(view, "const f = document.createElement('iframe'); f.src = '" + foreign_.origin() +
                   "/frame.html'; document.body.append(f); return true;");
  // Waits for the page's record of exactly one violation, which shows that the frame was tried and
  // blocked and not merely slow.
  EXPECT_TRUE(
      spin_until([&] { return run_js(view, "return window.violations;") == json({"frame-src"}); }));
  // Time for a frame that slipped through to load and report, without which the zero below would
  // prove little.
  spin_for(500ms);
  EXPECT_EQ(run_js(view, "return window.frameReports.length;"), 0);
  // Nothing was even requested: the policy stops the frame before the network.
  EXPECT_TRUE(foreign_.requested().empty());
  EXPECT_TRUE(dispatched_.empty());
}

// Which requests count as a user's click on a web link is the navigation policy's table
// (shell-unit); here: scripted navigations and windows never leave the page, nor reach the browser.
TEST_F(PageViewTest, LeavingThePageIsRefused) {
  WebKitWebView* view = open(options(), kProbePage);
  const std::string foreign = foreign_.origin();

  // Assigning the address only starts a navigation, so the script can still answer before the
  // outcome is known. The wait below gives it time to show.
  run_js(view, "location.href = '" + foreign + "/frame.html'; return true;");
  EXPECT_EQ(run_js(view, "return window.open('" + foreign + "/frame.html') === null;"), true);
  spin_for(700ms);
  EXPECT_EQ(uri(), kProbePage);
  EXPECT_TRUE(foreign_.requested().empty());
  EXPECT_TRUE(opened_.empty());  // no user gesture, so not even the browser gets them
}

TEST_F(PageViewTest, TheEmbeddedPageIsServedWithItsPolicyAndNothingElse) {
  PageViewOptions o = options();
  // Replaces the probe source, which is why the probe page is expected to be missing here.
  o.source = embedded_page_asset;
  WebKitWebView* view = open(std::move(o), kStartPage);
  EXPECT_EQ(run_js(view, "return document.title;"), "tarnwick");
  // Fetched from inside the page, so status, headers and body are what its own scripts would see.
  const json answers = run_js(view, R"(
      const get = async (path) => {
        const r = await fetch(path);
        return { status: r.status, type: r.headers.get('content-type'),
                 csp: r.headers.get('content-security-policy'), body: await r.text() };
      };
      return { index: await get('/index.html'), script: await get('/main.js'),
               missing: await get('/probe.html'), bridge: await get('/bridge.js') };)");
  const std::string csp = "frame-src 'none'; object-src 'none'; base-uri 'none'";
  EXPECT_EQ(answers["index"]["status"], 200);
  EXPECT_EQ(answers["index"]["type"], "text/html; charset=utf-8");
  EXPECT_EQ(answers["index"]["csp"], csp);
  EXPECT_EQ(answers["script"]["status"], 200);
  EXPECT_EQ(answers["script"]["type"], "text/javascript; charset=utf-8");
  // The script must carry the same default address as the C++ constant, so the two cannot drift
  // apart unnoticed.
  EXPECT_NE(answers["script"]["body"].get<std::string>().find(
                std::string("const DEFAULT_URL = \"") + kHostedBoardUrl + "\";"),
            std::string::npos);
  EXPECT_EQ(answers["missing"]["status"], 404);
  // Error answers carry the policy too.
  EXPECT_EQ(answers["missing"]["csp"], csp);
  EXPECT_EQ(answers["bridge"]["status"], 404);
}

}  // namespace
}  // namespace tarnwick
