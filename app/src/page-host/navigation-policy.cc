#include "navigation-policy.h"

#include "commands.h"

namespace tarnwick {

NavigationDecision decide_navigation(const NavigationRequest& request) {
  // The slash after the host matters: "tarnwick://localhost.evil/" or "tarnwick://localhost@x/"
  // are other places.
  if (request.uri.size() > kPageOrigin.size() && request.uri.starts_with(kPageOrigin) &&
      request.uri[kPageOrigin.size()] == '/') {
    return NavigationDecision::kAllow;
  }
  if (request.user_clicked_link && is_openable_address(request.uri)) {
    return NavigationDecision::kOpenInBrowser;
  }
  return NavigationDecision::kRefuse;
}

}  // namespace tarnwick
