#include "navigation-policy.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarnwick {
namespace {

bool has_web_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(uri.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return (scheme == "http" || scheme == "https") && uri.substr(colon + 1).starts_with("//");
}

}  // namespace

NavigationDecision decide_navigation(const NavigationRequest& request) {
  // The slash after the host matters: "tarnwick://localhost.evil/" or "tarnwick://localhost@x/"
  // are other places.
  if (request.uri.size() > kPageOrigin.size() && request.uri.starts_with(kPageOrigin) &&
      request.uri[kPageOrigin.size()] == '/') {
    return NavigationDecision::kAllow;
  }
  if (request.user_clicked_link && has_web_scheme(request.uri)) {
    return NavigationDecision::kOpenInBrowser;
  }
  return NavigationDecision::kRefuse;
}

}  // namespace tarnwick
