#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "line-ranges.h"

namespace tarnwick {

// The configured server address with every trailing "/" removed.
std::string base_address(std::string_view url);

// What a report may carry beside its four members, each only to a board that lists its
// feature: the line ranges ("lines"), and the commit they are taken against with the files
// changed only in commits not pushed yet ("unpushed").
struct ReportExtras {
  const LineMap* lines = nullptr;
  const std::string* reference = nullptr;
  const std::vector<std::string>* unpushed = nullptr;
};

// The report body: compact JSON, members branch, files, repo, user; non-ASCII unescaped; the
// extras given ("lines", "reference", "unpushed") in the same ascending order of names. Without
// extras, the four members exactly as boards without them read them.
std::string report_body(const std::string& user, const std::string& repo, const std::string& branch,
                        const std::vector<std::string>& files, const ReportExtras& extras = {});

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

// The most of an answer the app reads; a longer one counts as no answer. A peer answer lists
// every member's paths (the board keeps up to 1 MiB of paths a member) and their line ranges;
// a /healthz answer is a few names.
inline constexpr size_t kMaxPeerAnswerBytes = 64u << 20;
inline constexpr size_t kMaxHealthAnswerBytes = 64u << 10;

// Features of tarnwick boards that change what the app sends: reports with "lines", and
// reports with "reference" and "unpushed".
inline constexpr std::string_view kFeatureLines = "lines";
inline constexpr std::string_view kFeatureUnpushed = "unpushed";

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

class BoardClient;

// The peer query's outcome. Only a 200 whose body holds a "peers" array is an answer; anything
// else (no answer, an error status, a body that is not a peer list) is why there is none.
struct PeerAnswer {
  std::optional<nlohmann::json> peers;  // the answer's "peers" array
  std::string failure;                  // without peers: why, as a clause ("the board cannot be
                                        // reached", "the board did not answer: HTTP 503")
  bool reached = false;                 // whether any HTTP answer came

  explicit operator bool() const { return peers.has_value(); }
  const nlohmann::json& operator*() const { return *peers; }
  const nlohmann::json* operator->() const { return &*peers; }
};

// The failure of an answer with `status` (not 200) or, for 200, of a body without a peer list.
std::string peer_answer_failure(long status);

// What query_peers says when no answer came.
inline constexpr std::string_view kBoardUnreachable = "the board cannot be reached";

// What a board offers, for the reporter: asked of /healthz at the first use, when the address
// changes, every kRecheck, and again after the board was unreachable (it may have been
// replaced meanwhile). No answer counts as offering nothing.
class BoardFeatures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kRecheck{10};

  // Whether the board at `base` lists `feature`, asking it through `client` when due.
  bool has(BoardClient& client, const std::string& base, std::string_view feature,
           Clock::time_point now = Clock::now());
  // The next has() asks again.
  void forget() { known_ = false; }

 private:
  bool known_ = false;
  std::string base_;
  std::vector<std::string> features_;
  Clock::time_point asked_{};
};

// What a call without a token got.
struct BoardAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string failure;    // why no answer came: curl's words, or that it was too long
  bool too_long = false;  // longer than the call's cap: no answer
};

// The app's HTTP client of the board: the reporter's, one for its life, reusing its connection,
// and the command line's. one for the reporter's life, reusing its connection.
// Not thread-safe: one request at a time.
class BoardClient {
 public:
  explicit BoardClient(BoardClientOptions options = {});
  ~BoardClient();
  BoardClient(const BoardClient&) = delete;
  BoardClient& operator=(const BoardClient&) = delete;

  // POST base/report; every outcome is ignored.
  void report(const std::string& base, const std::string& token, const std::string& body);

  // GET the peer query: the peers of a 200 answer whose "peers" member is an array; otherwise
  // why there are none (refused, timed out, token not sendable, longer than
  // kMaxPeerAnswerBytes, an error status such as a revoked token's 401 or a proxy's 502, a body
  // that is not a peer list).
  PeerAnswer query_peers(const std::string& base, const std::string& token, const std::string& user,
                         const std::string& repo);

  // GET `url`, or POST `json_body` to it, without a token, reading at most `cap` bytes of the
  // answer: the calls of sharing and joining.
  BoardAnswer call(const std::string& url, const std::string* json_body, size_t cap);

  // GET base/healthz's features as read_features gives them. std::nullopt: no answer (or one
  // longer than kMaxHealthAnswerBytes).
  std::optional<std::vector<std::string>> features(const std::string& base);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
