/*
 * Talks HTTP to a board through one curl handle: sends reports, asks for peers and features, and
 * makes calls without a token. Each request first goes through Impl::prepare(), which checks the
 * address and token, resets the handle and sets the shared options; the calling method then adds
 * headers, a method and a place for the answer, and runs the transfer. Answers that are kept are
 * read up to a cap, and a body of the wrong shape becomes null, an empty list or a failure text.
 * curl does not copy the header list or the body sent, so both must live until the transfer ends.
 */
#include "board-client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "config.h"

namespace tarnwick {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_loopback_host(std::string host) {
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // curl gives an IPv6 host in brackets, which inet_pton does not accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// A header value must not carry a line break: it would end the header and start another.
bool fits_in_header(std::string_view token) {
  // The length 3 is spelled out because a view made from the literal alone would end before the
  // NUL. A NUL counts too, since HeaderList::add() passes a C string and the header would be cut
  // there.
  return token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// An answer body read up to a bound; past it the transfer is cut (curl's write error).
struct CappedBody {
  std::string& text;
  size_t cap;
  // Tells a cut at the cap from a write error of another cause.
  bool over = false;
};

// Takes a chunk whole or not at all. With a cap of 10 and 8 bytes held, a chunk of 2 fits, while a
// chunk of 3 sets `over` and returns 0; a count other than the chunk's size makes curl stop.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  if (body->text.size() + size * count > body->cap) {
    body->over = true;
    return 0;
  }
  body->text.append(data, size * count);
  return size * count;
}

// Reports every byte as taken, so the transfer runs to its end. Without a callback curl would
// write the answer to stdout.
size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Whole units, rounded down: 65536 gives "64 KiB" and 1536 gives "1 KiB".
std::string bytes_text(size_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                             : std::to_string(bytes >> 10) + " KiB";
}

// Called by the free functions as well as the constructor, so that encoding and address checks
// work before there is a BoardClient; call_once keeps it to one run when threads arrive together.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a curl header list.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // The append copies the line. On failure it returns null and leaves the old list as it was, so
  // list_ is kept for the destructor to free.
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

std::string base_address(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string report_body(const std::string& user, const std::string& repo, const std::string& branch,
                        const std::vector<std::string>& files, const ReportExtras& extras) {
  // nlohmann::json keeps members in ascending key order.
  nlohmann::json body = nlohmann::json::object();
  body["branch"] = branch;
  body["files"] = files;
  if (extras.lines != nullptr) body["lines"] = lines_to_json(*extras.lines);
  // An empty reference is left out like a null one, whereas an empty `unpushed` list is sent as an
  // empty array.
  if (extras.reference != nullptr && !extras.reference->empty())
    body["reference"] = *extras.reference;
  body["repo"] = repo;
  if (extras.unpushed != nullptr) body["unpushed"] = *extras.unpushed;
  body["user"] = user;
  // Invalid UTF-8, which file names can hold, becomes U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_query_value(std::string_view value) {
  // curl_easy_escape keeps exactly A-Z a-z 0-9 - . _ ~ and writes upper-case hex digits.
  init_curl_once();
  std::string out;
  // curl takes an int length; very long values go in pieces.
  for (size_t pos = 0; pos < value.size();) {
    // Bytes are encoded one by one, so a cut inside a character changes nothing. A chunk is at
    // least 1 byte, which matters because curl takes a length of 0 as "use strlen".
    const size_t chunk = std::min<size_t>(value.size() - pos, INT_MAX / 4);
    char* escaped = curl_easy_escape(nullptr, value.data() + pos, static_cast<int>(chunk));
    if (escaped == nullptr) break;
    out += escaped;
    curl_free(escaped);
    pos += chunk;
  }
  return out;
}

// Encoding keeps the values from being read as separators: the user "a&b" is sent as "a%26b" and
// does not start another parameter.
std::string peer_query_url(std::string_view base, std::string_view user, std::string_view repo) {
  std::string url(base);
  url += "/tarnwick?user=";
  url += encode_query_value(user);
  url += "&repo=";
  url += encode_query_value(repo);
  return url;
}

nlohmann::json read_peers(std::string_view body) {
  // The settings reader's parser, with repeated keys keeping the last value as usual.
  auto result = parse_json_checking_duplicates(
      body, [](size_t, const std::optional<std::string>&, const std::string&) { return false; });
  if (!result || !result.value().is_object()) return nullptr;
  nlohmann::json& parsed = result.value();
  const auto peers = parsed.find("peers");
  if (peers == parsed.end()) return nullptr;
  // Moved out of the local document, so a long list is not copied. The member may be of any type,
  // which is why query_peers() still checks for an array.
  return std::move(*peers);
}

std::vector<std::string> read_features(std::string_view healthz_body) {
  std::vector<std::string> features;
  // The same parser as read_peers; names are read through a pointer, since GCC's optimiser
  // takes get<std::string>() here for a possible null dereference.
  auto result = parse_json_checking_duplicates(
      healthz_body,
      [](size_t, const std::optional<std::string>&, const std::string&) { return false; });
  if (!result || !result.value().is_object()) return features;
  nlohmann::json& parsed = result.value();
  const auto list = parsed.find("features");
  if (list == parsed.end() || !list->is_array()) return features;
  for (const nlohmann::json& feature : *list) {
    // The pointer is null for a value that is not a string, so ["push", 3] gives just "push".
    if (const auto* name = feature.get_ptr<const nlohmann::json::string_t*>()) {
      features.push_back(*name);
    }
  }
  return features;
}

// Answers from the kept list until forget(), another address or kRecheck makes it due. A failed
// query is kept as an empty list with its time, so a board that does not answer is not asked again
// on each call, but after ten minutes or a forget().
bool BoardFeatures::has(BoardClient& client, const std::string& base, std::string_view feature,
                        Clock::time_point now) {
  if (!known_ || base != base_ || now - asked_ >= kRecheck) {
    features_ = client.features(base).value_or(std::vector<std::string>{});
    base_ = base;
    asked_ = now;
    known_ = true;
  }
  return std::find(features_.begin(), features_.end(), feature) != features_.end();
}

bool may_carry_token(std::string_view url) {
  init_curl_once();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  // curl needs a terminating NUL, which a view need not have.
  const std::string text(url);
  bool allowed = false;
  // No scheme guessing: curl would take a bare host for plain http.
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s = lower(scheme);
      // The flag above lets curl parse schemes it does not speak; those match neither case here
      // and are refused.
      allowed = s == "https" || (s == "http" && is_loopback_host(host));
    }
    // Either may still be null after a failed get, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return allowed;
}

std::string board_link(std::string_view configured_url, std::string_view hosted_origin) {
  return std::string(configured_url.empty() ? hosted_origin : configured_url);
}

struct BoardClient::Impl {
  BoardClientOptions options;
  // Null when curl_easy_init() failed; prepare() then refuses each request.
  CURL* curl = nullptr;

  // curl holds a pointer to this buffer and writes to it during a transfer, so it lives beside the
  // handle.
  char error[CURL_ERROR_SIZE] = "";

  // Resets the handle (the connection cache stays) and sets what every request shares. An
  // empty token sends no Authorization header.
  bool prepare(const std::string& url, HeaderList& headers, const std::string& token) {
    // Checked before the handle is touched, so a refusal sends nothing. The address rule holds for
    // requests without a token too.
    if (curl == nullptr || !may_carry_token(url) || !fits_in_header(token)) return false;
    if (!token.empty() && !headers.add("Authorization: Bearer " + token)) return false;
    // The previous request's options point at locals that are gone by now, such as its header list
    // and body; the reset drops them.
    curl_easy_reset(curl);
    error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Redirects are not followed, which is curl's default, so a 3xx comes back as a status and the
    // address checked above is the one called.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which a program with several threads needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    // curl calls the progress function only with NOPROGRESS at 0. A token that can never be
    // stopped spares the calls.
    if (options.cancel.stop_possible()) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::abort_on_stop);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    }
    return true;
  }

  // Runs the prepared request as a GET into `body`, at most `cap` bytes of it. The HTTP status
  // is 0 when no answer came, or one longer than `cap`.
  std::pair<CURLcode, long> get(std::string& body, size_t cap) {
    CappedBody capped{body, cap};
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &capped);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A status line such as 200 may have come before the cap was hit, so the status is dropped
    // along with the partial body.
    if (capped.over) {
      body.clear();
      return {rc, 0};
    }
    // A transfer that breaks off after the status line gives an error code and a real status
    // together, so callers look at both.
    return {rc, status};
  }

  // curl's words for why no answer came.
  std::string failure(CURLcode rc) const {
    // curl does not fill the buffer for every error; the general text for the code stands in then.
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
  }

  // A result other than 0 makes curl abort the transfer with an error.
  static int abort_on_stop(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(self)->options.cancel.stop_requested() ? 1 : 0;
  }
};

BoardClient::BoardClient(BoardClientOptions options) : impl_(std::make_unique<Impl>()) {
  init_curl_once();
  impl_->options = std::move(options);
  impl_->curl = curl_easy_init();
}

BoardClient::~BoardClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

void BoardClient::report(const std::string& base, const std::string& token,
                         const std::string& body) {
  const std::string url = base + "/report";
  HeaderList headers;
  if (!impl_->prepare(url, headers, token)) return;
  if (!headers.add("Content-Type: application/json")) return;
  CURL* curl = impl_->curl;
  // Taken after the last add(), since the first append creates the list and get() returns null
  // before it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so `body` must stay unchanged until the transfer
  // returns. The explicit size lets it hold NUL bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_perform(curl);
}

std::string peer_answer_failure(long status) {
  if (status == 401 || status == 403)
    return "the board refused this computer's token (HTTP " + std::to_string(status) +
           "): join again";
  const std::string prefix = "the board did not answer: ";
  // A 200 comes here when its body has no "peers" array or was cut short.
  if (status == 200) return prefix + "its answer holds no list of teammates";
  return prefix + "HTTP " + std::to_string(status);
}

// The failure starts as kBoardUnreachable, so a refused address or token and a missing status can
// return at once with `reached` false. Once there is a status, `reached` is true and the failure
// is worded from it.
PeerAnswer BoardClient::query_peers(const std::string& base, const std::string& token,
                                    const std::string& user, const std::string& repo) {
  PeerAnswer answer;
  answer.failure = kBoardUnreachable;
  const std::string url = peer_query_url(base, user, repo);
  HeaderList headers;
  if (!impl_->prepare(url, headers, token)) return answer;
  CURL* curl = impl_->curl;
  std::string body;
  // With an empty token the list is null, and curl sends its default headers alone.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  const auto [rc, status] = impl_->get(body, kMaxPeerAnswerBytes);
  // No status line (or an answer longer than the cap) means no answer.
  if (status == 0) return answer;
  answer.reached = true;
  // An error page, a proxy's answer for a board that is down, or a body cut short says
  // nothing about the teammates: taking it for "nobody" would show all clear.
  nlohmann::json peers = rc == CURLE_OK && status == 200 ? read_peers(body) : nlohmann::json();
  if (!peers.is_array()) {
    answer.failure = peer_answer_failure(status);
    return answer;
  }
  answer.failure.clear();
  answer.peers = std::move(peers);
  return answer;
}

BoardAnswer BoardClient::call(const std::string& url, const std::string* json_body, size_t cap) {
  BoardAnswer answer;
  HeaderList headers;
  if (!impl_->prepare(url, headers, "")) {
    answer.failure = "not an address the app may call";
    return answer;
  }
  CURL* curl = impl_->curl;
  // Without a body no method is set: after the reset curl's default is GET.
  if (json_body != nullptr) {
    if (!headers.add("Content-Type: application/json")) return answer;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  }
  CappedBody capped{answer.body, cap};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &capped);
  const CURLcode rc = curl_easy_perform(curl);
  // Looked at before rc, because hitting the cap also gives a curl error, whose words would not
  // name the limit.
  if (capped.over) {
    answer.body.clear();
    answer.too_long = true;
    answer.failure = "its answer is longer than " + bytes_text(cap);
    return answer;
  }
  if (rc != CURLE_OK) {
    answer.failure = impl_->failure(rc);
    return answer;
  }
  // Read only after a complete transfer, so a broken one keeps status 0. An error status such as
  // 404 is left to the caller, with its body.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::optional<std::vector<std::string>> BoardClient::features(const std::string& base) {
  const std::string url = base + "/healthz";
  // No token goes with it, but the same rule keeps the app off plain http beyond this computer.
  HeaderList headers;
  if (!impl_->prepare(url, headers, "")) return std::nullopt;
  std::string body;
  const auto [rc, status] = impl_->get(body, kMaxHealthAnswerBytes);
  // A 404 gives nullopt and a 200 without features an empty list; BoardFeatures::has() treats both
  // as offering nothing.
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return read_features(body);
}

}  // namespace tarnwick
