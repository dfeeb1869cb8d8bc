/*
 * Writes invitation links, reads them back and checks board addresses that people enter.
 * invite_link() puts a JSON object as base64 behind "?join="; parse_invite() undoes these steps in
 * reverse, and also takes the base64 text or an eight-character code by itself. The address checks
 * take the text apart with curl's URL parser and leave the decision about plain http to
 * may_carry_token().
 */
#include "invite-link.h"

#include <curl/curl.h>

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "board-client.h"
#include "encoding.h"
#include "percent-decode.h"
#include "text.h"

namespace tarnwick {
namespace {

// atob gives one character per byte: the bytes read as Latin-1, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, which
      // is "é".
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// decodeURIComponent: %XX escapes taken as UTF-8; a bad escape or bad UTF-8 fails.
std::optional<std::string> decode_uri_component(std::string_view text) {
  auto out = percent_decode(text);
  // Sanitizing changes only invalid sequences, so any difference means bad UTF-8.
  if (!out || sanitize_utf8(*out) != *out) return std::nullopt;
  return out;
}

bool is_code(std::string_view s) {
  if (s.size() != 8) return false;
  for (const char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // Without the cast to unsigned char, a negative char would be undefined behaviour in toupper.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A member the page copies as it is; only texts make sense here.
std::string text_member(const nlohmann::json& value, const char* key) {
  // A missing member or one of another type, such as a number, gives an empty text where get()
  // alone would throw.
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One part of a parsed address, or empty.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // curl reports an absent part, such as a port that was not given, as an error; here it becomes
  // an empty text.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::string invite_link(const std::string& board, const std::string& code, const std::string& repo,
                        const std::string& invitee) {
  // Keeps the members in the order they are added, where plain json would sort them.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["url"] = board;
  payload["c"] = code;
  payload["r"] = repo;
  payload["n"] = invitee;
  const std::string json = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return base_address(board) + "/?join=" + base64_encode(json);
}

std::optional<Invite> parse_invite(std::string_view text) {
  std::string s(trim(text));
  for (const char* key : {"?join=", "&join="}) {
    const auto at = s.find(key);
    if (at == std::string::npos) continue;
    // Both keys are 6 characters long.
    const size_t start = at + 6;
    // Without a delimiter `end` is npos, and end - start still exceeds what is left, so substr
    // takes the rest.
    const size_t end = s.find_first_of("& \t\r\n", start);
    auto decoded = decode_uri_component(std::string_view(s).substr(start, end - start));
    if (!decoded || decoded->empty()) return std::nullopt;
    s = std::move(*decoded);
    break;
  }
  // Asked before base64, whose alphabet holds these characters too: "abcd1234" is the code
  // "ABCD1234", not bytes to decode.
  if (is_code(s)) return Invite{upper(s), "", "", ""};
  const auto bytes = base64_decode(s);
  if (!bytes) return std::nullopt;
  // Parsing without exceptions gives a discarded value for bad JSON, which fails the object check
  // below.
  const nlohmann::json value = nlohmann::json::parse(latin1_to_utf8(*bytes), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  Invite invite{text_member(value, "c"), text_member(value, "r"), text_member(value, "n"),
                text_member(value, "url")};
  // The code is the one member that must be there; the others may be empty.
  if (invite.code.empty()) return std::nullopt;
  return invite;
}

// Fills either the url or the error. Scheme and host become lower case and trailing slashes go,
// while the path keeps its case.
BoardAddress check_board_address(std::string_view text) {
  const std::string value(trim(text));
  if (value.empty())
    return {"", "Enter the board server's address, e.g. https://board.example.org."};
  CURLU* url = curl_url();
  if (url == nullptr) return {"", "This is not an address. Use https://host[:port][/path]."};
  BoardAddress out;
  if (curl_url_set(url, CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    out.error = "This is not an address. Use https://host[:port][/path].";
  } else {
    const std::string scheme = lower(url_part(url, CURLUPART_SCHEME));
    const std::string host = lower(url_part(url, CURLUPART_HOST));
    std::string port = url_part(url, CURLUPART_PORT);
    std::string path = url_part(url, CURLUPART_PATH);
    if (scheme != "https" && scheme != "http") {
      out.error = "The address must start with https://.";
    } else if (host.empty()) {
      out.error = "The address needs a host name.";
    } else if (!url_part(url, CURLUPART_USER).empty() ||
               !url_part(url, CURLUPART_PASSWORD).empty() ||
               !url_part(url, CURLUPART_QUERY).empty() ||
               !url_part(url, CURLUPART_FRAGMENT).empty() || value.find('?') != std::string::npos ||
               value.find('#') != std::string::npos) {
      // The search of the text itself catches a bare "?" or "#", whose query or fragment would be
      // empty.
      out.error = "Give the board's address alone, without a name, password, query or #part.";
    } else {
      // A scheme's default port is dropped, so an address with and without it gives the same url;
      // 8443 stays.
      if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
      out.url = base_address(scheme + "://" + host + (port.empty() ? "" : ":" + port) + path);
      if (!may_carry_token(out.url)) {
        out.url.clear();
        out.error =
            "Use https:// for a board on another computer: plain http:// is only for a board on "
            "this computer (127.0.0.1, ::1, localhost).";
      }
    }
  }
  curl_url_cleanup(url);
  return out;
}

bool is_loopback_address(std::string_view url) {
  // Plain http may carry a token only to this computer; the same host over http says so.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  const std::string text(url);
  bool loopback = false;
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    const std::string host = url_part(parsed, CURLUPART_HOST);
    loopback = !host.empty() && may_carry_token("http://" + host + "/");
  }
  curl_url_cleanup(parsed);
  return loopback;
}

}  // namespace tarnwick
