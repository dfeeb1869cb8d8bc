#pragma once

#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "bridge-gate.h"
#include "commands.h"
#include "navigation-policy.h"
#include "page-assets.h"

namespace tarnwick {

using NavigationPolicy = std::function<NavigationDecision(const NavigationRequest&)>;

struct PageViewOptions {
  PageSource source = embedded_page_asset;  // files served under tarnwick://localhost/
  CommandDispatch dispatch;                 // where admitted bridge calls go
  UrlOpener open_url;                       // gets the links the user clicks (web, mail)
  std::string bridge_secret;                // this launch's secret (random_secret())
  bool send_content_security_policy = true;
  NavigationPolicy navigation = decide_navigation;
};

// The web view of the settings window: serves the page files from the tarnwick:// scheme,
// injects the bridge object into its own page and carries admitted calls to the dispatcher.
class PageView {
 public:
  explicit PageView(PageViewOptions options);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // The WebKitWebView; the view keeps its own reference for its whole life.
  GtkWidget* widget() const;
  WebKitWebView* web_view() const;

  void load(const std::string& uri);

  // Bridge calls the page made that have not been answered yet.
  int calls_in_flight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
