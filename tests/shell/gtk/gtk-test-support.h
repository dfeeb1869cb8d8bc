#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

namespace tarnwick::testing {

using namespace std::chrono_literals;

// Runs the default main context until `done()` holds or the time is up; returns done().
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
void spin_for(std::chrono::milliseconds duration);

// Loads `uri` and waits until the load finished. False on failure or time-out.
bool load_and_wait(WebKitWebView* view, const std::string& uri);

// Runs `body` as an async function in the page and answers its JSON-able result, parsed.
// A script failure gives {"script_error": message}.
nlohmann::json run_js(WebKitWebView* view, const std::string& body);

// window.__BRIDGE__.invoke(name, args) from the page: {"value": ...} or {"error": ..., "type":
// ...}.
nlohmann::json invoke(WebKitWebView* view, const std::string& name, const std::string& args_js);

// A plain HTTP server on 127.0.0.1 that serves the files of tests/e2e/fixtures/foreign and
// records every path asked for: the "foreign origin" of the tests.
class ForeignServer {
 public:
  ForeignServer();
  ~ForeignServer();
  std::string origin() const;  // http://127.0.0.1:PORT
  std::vector<std::string> requested() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string fixture_path(const std::string& relative);
std::string read_file(const std::string& path);

}  // namespace tarnwick::testing
