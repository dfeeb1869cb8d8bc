#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// Every page file is served with this policy: the page embeds no frames, plugins or <base>,
// so nothing it uses is restricted, while a foreign frame cannot sit inside it.
inline constexpr const char* kPageContentSecurityPolicy =
    "frame-src 'none'; object-src 'none'; base-uri 'none'";

// One file the tarnwick:// scheme serves.
struct PageAsset {
  std::string body;
  std::string content_type;
};

// Looks a page file up by its path ("/index.html").
using PageSource = std::function<std::optional<PageAsset>(std::string_view path)>;

// The answer to one request of the tarnwick:// scheme.
struct PageResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers `uri`: the file for its path when the host is "localhost" and the source has one,
// otherwise 404. Query and fragment are ignored. Headers: the content type and, with
// `with_policy`, kPageContentSecurityPolicy, on every answer.
PageResponse page_response(const PageSource& source, std::string_view uri, bool with_policy);

}  // namespace tarnwick
