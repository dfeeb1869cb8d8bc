/*
 * Lets a test on the main thread wait for WebKit's asynchronous answers by turning the default
 * GLib main context itself. Page loads and script calls start an operation, then spin until a
 * callback sets a flag; invoke builds on run_js, and script failures come back as JSON for the
 * test to compare. The foreign server listens on its own thread, so it can answer while the test's
 * thread spins, and a mutex guards its record of paths.
 */
#include "gtk-test-support.h"

#include <fstream>
#include <sstream>

#include <httplib.h>

namespace tarnwick::testing {

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout. It may spin the context itself, as a run_js poll does, and the total wait can then
// exceed the timeout.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // FALSE keeps this from blocking: with no event pending, a blocking turn could sleep past the
    // deadline.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  // The extra second lets the clock condition end the wait, not the timeout.
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

bool load_and_wait(WebKitWebView* view, const std::string& uri) {
  struct State {
    bool finished = false;
    bool failed = false;
  } state;
  const gulong on_changed = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<State*>(data)->finished = true;
      }),
      &state);
  const gulong on_failed = g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) -> gboolean {
        // WebKit also reports a failed load as finished, so this flag only marks the result and
        // the other handler ends the wait.
        static_cast<State*>(data)->failed = true;
        return FALSE;
      }),
      &state);
  webkit_web_view_load_uri(view, uri.c_str());
  spin_until([&] { return state.finished; });
  g_signal_handler_disconnect(view, on_changed);
  g_signal_handler_disconnect(view, on_failed);
  return state.finished && !state.failed;
}

nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string text;
  } state;
  // The line breaks keep a trailing // comment in the body from swallowing the closing brackets. A
  // body that returns nothing stringifies to undefined, which is no string and is answered as
  // null.
  const std::string wrapped = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<State*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          st->text = nlohmann::json{{"script_error", error->message}}.dump();
        } else if (jsc_value_is_string(value)) {
          g_autofree char* text = jsc_value_to_string(value);
          st->text = text;
        } else {
          st->text = "null";
        }
        st->done = true;
      },
      &state);
  if (!spin_until([&] { return state.done; })) return {{"script_error", "timed out"}};
  return nlohmann::json::parse(state.text, nullptr, false);
}

nlohmann::json invoke(WebKitWebView* view, const std::string& name, const std::string& args_js) {
  // The name is quoted as a string literal, but the arguments are pasted as a JavaScript
  // expression, so they need not be strict JSON.
  return run_js(view, "try { return { value: await window.__BRIDGE__.invoke(" +
                          nlohmann::json(name).dump() + ", " + args_js +
                          ") }; } catch (e) { return { error: String(e), type: typeof e }; }");
}

std::string fixture_path(const std::string& relative) {
  return std::string(TARNWICK_SHELL_FIXTURES) + "/" + relative;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ForeignServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<std::string> requested;
};

ForeignServer::ForeignServer() : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.server.Get(".*", [&im](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(im.mu);
      im.requested.push_back(request.path);
    }
    // Only the last path segment counts: /a/frame.html serves frame.html, and a path ending in a
    // slash leaves an empty name and gets 404.
    const std::string name = request.path.substr(request.path.find_last_of('/') + 1);
    const std::string body = read_file(fixture_path("foreign/" + name));
    if (name.empty() || body.empty()) {
      response.status = 404;
      return;
    }
    const bool is_js = name.ends_with(".js");
    response.set_content(body, is_js ? "text/javascript" : "text/html");
  });
  // Binding before the thread starts means the port is known when the constructor returns.
  im.port = im.server.bind_to_any_port("127.0.0.1");
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  while (!im.server.is_running()) std::this_thread::sleep_for(5ms);
}

ForeignServer::~ForeignServer() {
  // Stopping first makes the listening call return; joining first would wait forever.
  impl_->server.stop();
  impl_->thread.join();
}

std::string ForeignServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ForeignServer::requested() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requested;
}

}  // namespace tarnwick::testing
