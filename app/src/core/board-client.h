#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {

// The configured server address with every trailing "/" removed.
std::string base_address(std::string_view url);

// The report body: compact JSON, members branch, files, repo, user; non-ASCII unescaped.
std::string report_body(const std::string& user, const std::string& repo, const std::string& branch,
                        const std::vector<std::string>& files);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ with upper-case hex digits.
std::string encode_query_value(std::string_view value);

// base + "/tarnwick?user=" + encoded user + "&repo=" + encoded repo.
std::string peer_query_url(std::string_view base, std::string_view user, std::string_view repo);

// The "peers" member of an answer body; null when the body is not JSON, not an object or has
// no such member.
nlohmann::json read_peers(std::string_view body);

// The "features" of a /healthz answer: what a board offers beyond the first API (e.g.
// "push"). Empty when the body lists none or is not a board's answer.
std::vector<std::string> read_features(std::string_view healthz_body);

// Whether a bearer token may be sent to this address: https anywhere, plain http only to
// loopback (127.0.0.0/8, ::1, localhost).
bool may_carry_token(std::string_view url);

// The address "Open board" opens: the configured url as stored, or the hosted origin when empty.
std::string board_link(std::string_view configured_url, std::string_view hosted_origin);

struct BoardClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // A stop request aborts the request in flight (counts as no answer).
  std::stop_token cancel;
};

// The reporter's HTTP client; one for the reporter's life, reusing its connection.
// Not thread-safe: one request at a time.
class BoardClient {
 public:
  explicit BoardClient(BoardClientOptions options = {});
  ~BoardClient();
  BoardClient(const BoardClient&) = delete;
  BoardClient& operator=(const BoardClient&) = delete;

  // POST base/report; every outcome is ignored.
  void report(const std::string& base, const std::string& token, const std::string& body);

  // GET the peer query. std::nullopt: no answer (refused, timed out, token not sendable).
  // Otherwise the answer's "peers" member as read_peers gives it.
  std::optional<nlohmann::json> query_peers(const std::string& base, const std::string& token,
                                            const std::string& user, const std::string& repo);

  // GET base/healthz's features as read_features gives them. std::nullopt: no answer.
  std::optional<std::vector<std::string>> features(const std::string& base);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
