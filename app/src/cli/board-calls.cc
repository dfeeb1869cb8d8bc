/*
 * Makes single blocking HTTP calls to a board server through libcurl and turns what comes back
 * into a message or JSON. Both public calls go through one request function, which gathers the
 * body up to a byte cap and hands back a status, a body and the reason for a failure. The callers
 * look at the too-long flag before the status, because an answer cut short also leaves the status
 * at 0.
 */
#include "board-calls.h"

#include <curl/curl.h>

#include <memory>

namespace tarnwick::cli {
namespace {

constexpr std::chrono::milliseconds kHealthPatience{8'000};
constexpr std::chrono::milliseconds kCallPatience{30'000};
// The most of an answer read: a board's health, project and join answers are a few hundred
// bytes.
constexpr size_t kHealthAnswerCap = 64u << 10;
constexpr size_t kCallAnswerCap = 1u << 20;

struct Answer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string failure;  // curl's words when no answer came
  size_t cap = 0;
  bool too_long = false;  // cut at `cap` bytes
};

// Returning fewer bytes than curl offered makes the transfer end with CURLE_WRITE_ERROR, which
// request() reads as "too long". A body of exactly `cap` bytes still passes.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  if (answer->body.size() + size * count > answer->cap) return 0;  // curl stops: a write error
  answer->body.append(data, size * count);
  return size * count;
}

// Rounds down to whole units: 65536 gives "64 KiB", 1048576 gives "1 MiB".
std::string bytes_text(size_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                             : std::to_string(bytes >> 10) + " KiB";
}

Answer request(const std::string& url, const std::string* post_body,
               std::chrono::milliseconds patience, size_t cap) {
  Answer answer;
  answer.cap = cap;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    answer.failure = "cannot make an HTTP client";
    return answer;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(patience.count()));
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  if (post_body != nullptr) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the bytes, so the caller's string must outlive the
    // transfer.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc == CURLE_WRITE_ERROR) {
    answer.body.clear();
    answer.too_long = true;
    answer.failure = "its answer is longer than " + bytes_text(cap);
    return answer;
  }
  if (rc != CURLE_OK) {
    answer.failure = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return answer;
  }
  // Reached only after a complete transfer, so a timeout halfway through a body still counts as no
  // answer. Redirects are not followed: a 302 arrives here as 302.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

// Returns an empty string when a board answers, otherwise a sentence for the user.
std::string check_board_answers(const std::string& base) {
  const Answer answer = request(base + "/healthz", nullptr, kHealthPatience, kHealthAnswerCap);
  if (answer.too_long)
    return base + " answers, but it is not a tarnwick board server (" + answer.failure + ").";
  if (answer.status == 0)
    return "No board server answers at " + base +
           ". Check the address and that the board is running.";
  // With exceptions off, a body that is not JSON gives a discarded value, which fails is_object()
  // below.
  const auto data = nlohmann::json::parse(answer.body, nullptr, false);
  const bool board = answer.status == 200 && data.is_object() && data.contains("ok") &&
                     data["ok"] == true && data.contains("version") && data["version"].is_string();
  if (!board) return base + " answers, but it is not a tarnwick board server.";
  return "";
}

Result<nlohmann::json> board_post(const std::string& base, const std::string& path,
                                  const nlohmann::json& body) {
  // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const Answer answer = request(base + path, &text, kCallPatience, kCallAnswerCap);
  if (answer.too_long) return Error{base + " answers, but " + answer.failure};
  if (answer.status == 0) return Error{"no answer from " + base + " (" + answer.failure + ")"};
  auto data = nlohmann::json::parse(answer.body, nullptr, false);
  // A 2xx answer without a JSON object therefore succeeds as an empty object, so callers must
  // check for the fields they need.
  if (data.is_discarded() || !data.is_object()) data = nlohmann::json::object();
  if (answer.status < 200 || answer.status > 299) {
    const auto error = data.find("error");
    if (error != data.end() && error->is_string() && !error->get<std::string>().empty())
      return Error{error->get<std::string>()};
    return Error{"HTTP " + std::to_string(answer.status)};
  }
  return data;
}

}  // namespace tarnwick::cli
