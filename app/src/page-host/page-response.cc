/*
 * Turns a requested address into a complete answer. The address is first reduced to a decoded path
 * without dot segments, which is then handed to the source; if either step yields nothing, the
 * same 404 results. Decoding comes before the dot segments are resolved, so dots that appear only
 * through decoding are resolved too.
 */
#include "page-response.h"

#include <vector>

#include "percent-decode.h"

namespace tarnwick {
namespace {

// "." and ".." segments resolved as a URI's path is (RFC 3986, 5.2.4).
std::string without_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> kept;
  bool ends_in_folder = false;
  for (size_t start = 1;;) {
    const size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ends_in_folder = segment == "." || segment == "..";
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    out += '/';
    out += segment;
  }
  // "/a/b/.." keeps only "a" but names a folder, so the result is "/a/".
  if (ends_in_folder || out.empty()) out += '/';
  return out;
}

// The decoded path of `uri` when its authority is exactly "localhost": no user, no port.
std::optional<std::string> localhost_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(scheme_end + 3);
  // Cut first, so that a slash inside a query is not taken for the start of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  if (rest.substr(0, slash) != "localhost") return std::nullopt;
  // A bare host gives an empty path, which still goes to the source.
  if (slash == std::string_view::npos) return std::string();
  auto path = percent_decode(rest.substr(slash));
  if (!path) return std::nullopt;
  return without_dot_segments(*path);
}

}  // namespace

PageResponse page_response(const PageSource& source, std::string_view uri, bool with_policy) {
  PageResponse response;
  if (with_policy)
    response.headers.emplace_back("Content-Security-Policy", kPageContentSecurityPolicy);

  std::optional<PageAsset> asset;
  if (const auto path = localhost_path(uri)) asset = source(*path);
  if (!asset) {
    response.status = 404;
    response.reason = "Not Found";
    response.content_type = "text/plain; charset=utf-8";
    response.body = "Not Found";
  } else {
    response.reason = "OK";
    response.content_type = std::move(asset->content_type);
    response.body = std::move(asset->body);
  }
  response.headers.emplace_back("Content-Type", response.content_type);
  return response;
}

}  // namespace tarnwick
