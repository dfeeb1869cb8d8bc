/*
 * Tells a PostgreSQL connection string from a file path and masks the passwords in it. Both
 * maskers rest on password_spans(), which picks the URI scanner or the key=value scanner and gets
 * back offsets into the given text, in rising order. The scanners read the text themselves; libpq
 * is asked only for its list of keywords.
 */
#include "postgres-conninfo.h"

#include <libpq-fe.h>

#include <vector>

namespace tarnwick::board::pg {
namespace {

constexpr std::string_view kMask = "****";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_keyword_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

bool is_libpq_keyword(std::string_view word) {
  // Built on the first call and then kept. PQconndefaults() answers null when memory runs out,
  // which gives an empty list.
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> out;
    PQconninfoOption* defaults = PQconndefaults();
    for (PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o) {
      out.emplace_back(o->keyword);
    }
    PQconninfoFree(defaults);
    return out;
  }();
  for (const std::string& keyword : keywords) {
    if (keyword == word) return true;
  }
  return false;
}

struct Span {
  std::size_t at = std::string_view::npos;
  std::size_t size = 0;
};

// The password spans of a URI: between "user:" and "@" in the authority, and the value of a
// password= parameter.
std::vector<Span> uri_passwords(std::string_view db) {
  std::vector<Span> spans;
  const std::size_t start = db.find("://") + 3;
  std::size_t authority_end = db.find_first_of("/?", start);
  if (authority_end == std::string_view::npos) authority_end = db.size();
  // The last '@' of the authority ends the user part, so a password with a bare '@' in it is
  // covered whole.
  const std::size_t at = db.rfind('@', authority_end);
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = db.find(':', start);
    if (colon != std::string_view::npos && colon < at) spans.push_back({colon + 1, at - colon - 1});
  }
  for (std::size_t from = db.find('?', start); from != std::string_view::npos;
       from = db.find('&', from + 1)) {
    constexpr std::string_view kKey = "password=";
    if (db.substr(from + 1, kKey.size()) != kKey) continue;
    const std::size_t value = from + 1 + kKey.size();
    std::size_t end = db.find('&', value);
    if (end == std::string_view::npos) end = db.size();
    spans.push_back({value, end - value});
  }
  return spans;
}

// The password values of a key=value string: bare up to a blank, or quoted with '\'' escapes.
std::vector<Span> conninfo_passwords(std::string_view db) {
  std::vector<Span> spans;
  std::size_t i = 0;
  while (i < db.size()) {
    while (i < db.size() && is_space(db[i])) ++i;
    const std::size_t key_start = i;
    while (i < db.size() && !is_space(db[i]) && db[i] != '=') ++i;
    const std::string_view key = db.substr(key_start, i - key_start);
    while (i < db.size() && is_space(db[i])) ++i;
    if (i >= db.size() || db[i] != '=') break;
    // Each round gets past one '=' or leaves the loop, so the scan ends on any text.
    ++i;
    while (i < db.size() && is_space(db[i])) ++i;
    const std::size_t value_start = i;
    if (i < db.size() && db[i] == '\'') {
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // For password='a b' the span is {9, 5}, quotes included.
      ++i;
      while (i < db.size() && db[i] != '\'') i += db[i] == '\\' ? 2U : 1U;
      if (i < db.size()) ++i;
    } else {
      while (i < db.size() && !is_space(db[i])) i += db[i] == '\\' ? 2U : 1U;
    }
    // A backslash as the last character steps one past the end.
    i = std::min(i, db.size());
    if (key == "password") spans.push_back({value_start, i - value_start});
  }
  return spans;
}

std::vector<Span> password_spans(std::string_view db) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) return uri_passwords(db);
  if (is_conninfo(db)) return conninfo_passwords(db);
  return {};
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position and would make the loop below endless.
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

bool is_conninfo(std::string_view db) {
  std::size_t i = 0;
  while (i < db.size() && is_space(db[i])) ++i;
  const std::size_t start = i;
  while (i < db.size() && is_keyword_char(db[i])) ++i;
  const std::string_view word = db.substr(start, i - start);
  while (i < db.size() && is_space(db[i])) ++i;
  // "dbname = x" passes; "data=1.db" does not, as its word is no libpq keyword.
  return i < db.size() && db[i] == '=' && is_libpq_keyword(word);
}

bool is_postgres(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://") || is_conninfo(db);
}

std::string redacted(std::string_view db) {
  std::string out(db);
  const std::vector<Span> spans = password_spans(db);
  // From the back, so that earlier offsets stay right.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    // An empty password stays as it is; a quoted one loses its quotes to the mask as well.
    if (it->size > 0) out.replace(it->at, it->size, kMask);
  }
  return out;
}

std::string without_password(std::string message, std::string_view db) {
  // The whole string goes first: once its password is masked, it would no longer match `db`.
  replace_all(message, db, redacted(db));
  for (const Span& span : password_spans(db)) {
    std::string_view password = db.substr(span.at, span.size);
    // The span of a quoted value includes the quotes, but a message may show the password without
    // them.
    if (password.size() >= 2 && password.front() == '\'' && password.back() == '\'') {
      password = password.substr(1, password.size() - 2);
    }
    // A very short one would hide ordinary words of the message and shows little.
    if (password.size() >= 4) replace_all(message, password, kMask);
  }
  return message;
}

}  // namespace tarnwick::board::pg
