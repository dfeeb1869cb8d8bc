/*
 * Turns roles, token kinds and name lists into column text and back, where the readers give a
 * default for text they do not recognise instead of failing.
 */
#include "store-columns.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace tarnwick::board {

const char* role_text(Role role) {
  return role == Role::owner ? "owner" : "member";
}

// Matches the exact text, so "Owner" or an empty column reads as a plain member.
Role role_of(std::string_view text) {
  return text == "owner" ? Role::owner : Role::member;
}

const char* kind_text(TokenKind kind) {
  return kind == TokenKind::view ? "view" : "member";
}

TokenKind kind_of(std::string_view text) {
  return text == "view" ? TokenKind::view : TokenKind::member;
}

std::string names_json(const std::vector<std::string>& names) {
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw here.
  return nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> strings_from_json(std::string_view json) {
  std::vector<std::string> strings;
  // With exceptions off, malformed text gives a discarded value, which is no array and so yields
  // an empty list.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return strings;
  strings.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (item.is_string()) strings.push_back(item.get<std::string>());
  }
  return strings;
}

std::vector<std::string> merge_names(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

int migration_number(std::string_view file_name) {
  int number = 0;
  // Stops at the first non-digit; without leading digits, number stays 0.
  std::from_chars(file_name.data(), file_name.data() + file_name.size(), number);
  return number;
}

}  // namespace tarnwick::board
