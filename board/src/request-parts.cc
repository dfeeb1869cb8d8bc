/*
 * Slices a request's target and header values into the parts a handler works with, and holds no
 * state. Query values are decoded into a new string; the other results are views into the
 * argument, valid only while its text lives. Text of an unexpected shape gives an empty or absent
 * result, not an error.
 */
#include "request-parts.h"

#include <algorithm>

namespace tarnwick::board {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Without "=", eq is npos and the whole pair is the key, so "?repo" finds repo with an empty
    // value.
    auto key = percent_decode(pair.substr(0, eq));
    // A key with a malformed escape is passed over, while a malformed value of the named key ends
    // the search.
    if (!key || *key != name) continue;
    return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string_view bearer_token(std::string_view authorization) {
  authorization = trim(authorization);
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !iequals(authorization.substr(0, space), "bearer")) {
    return {};
  }
  return trim(authorization.substr(space + 1));
}

std::string_view forwarded_client(std::string_view list, unsigned hops) {
  std::string_view entry;
  // With "a, b, c" and hops 2 the rounds yield c, then b; 0 hops counts as 1.
  for (unsigned i = 0; i < std::max(hops, 1U); ++i) {
    const std::size_t comma = list.rfind(',');
    entry = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
    if (comma == std::string_view::npos) break;
    list = list.substr(0, comma);
  }
  return entry;
}

}  // namespace tarnwick::board
