#pragma once

#include <string_view>

namespace tarnwick {

// The settings page's own origin; every page file is served under it.
inline constexpr std::string_view kPageOrigin = "tarnwick://localhost";
inline constexpr const char* kStartPage = "tarnwick://localhost/index.html";

enum class NavigationDecision {
  kAllow,          // stays inside the page's origin
  kRefuse,         // leaves it: nothing loads
  kOpenInBrowser,  // leaves it, but the user clicked a link the app opens: its handler gets it
};

// A navigation or new-window request of the web view, as far as the decision needs it.
struct NavigationRequest {
  std::string_view uri;
  bool user_clicked_link = false;  // a link activated by a real user gesture
};

// Only addresses under tarnwick://localhost/ load in the settings window; a user's click on a
// link that passes is_openable_address (web or mail) goes to the default handler; everything
// else is refused.
NavigationDecision decide_navigation(const NavigationRequest& request);

}  // namespace tarnwick
