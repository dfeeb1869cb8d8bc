/*
 * Makes single blocking HTTP calls to a board and turns each outcome into a value or a sentence
 * for the user. Both public functions go through call(), which builds a fresh client per request,
 * and both rule out an overlong answer and then a missing one before they parse the body.
 */
#include "setup-calls.h"

#include <chrono>

#include "board-client.h"

namespace tarnwick {
namespace {

constexpr std::chrono::milliseconds kHealthPatience{8'000};
constexpr std::chrono::milliseconds kCallPatience{30'000};
// The most of an answer read: a board's health, project and join answers are a few hundred
// bytes.
constexpr size_t kHealthAnswerCap = 64u << 10;
// 1,048,576 bytes, against 65,536 for the health check.
constexpr size_t kCallAnswerCap = 1u << 20;

BoardAnswer call(const std::string& url, const std::string* json_body,
                 std::chrono::milliseconds patience, size_t cap) {
  BoardClientOptions options;
  options.connect_timeout = patience;
  options.request_timeout = patience;
  BoardClient client(options);
  return client.call(url, json_body, cap);
}

}  // namespace

std::string check_board_answers(const std::string& base) {
  const BoardAnswer answer = call(base + "/healthz", nullptr, kHealthPatience, kHealthAnswerCap);
  if (answer.too_long)
    return base + " answers, but it is not a tarnwick board server (" + answer.failure + ").";
  if (answer.status == 0)
    return "No board server answers at " + base +
           ". Check the address and that the board is running.";
  const auto data = nlohmann::json::parse(answer.body, nullptr, false);
  // The order matters: a const JSON object may be indexed only with a key it has, so contains()
  // comes first. "ok" must be the boolean true; 1 or "true" fails.
  const bool board = answer.status == 200 && data.is_object() && data.contains("ok") &&
                     data["ok"] == true && data.contains("version") && data["version"].is_string();
  if (!board) return base + " answers, but it is not a tarnwick board server.";
  return "";
}

Result<nlohmann::json> board_post(const std::string& base, const std::string& path,
                                  const nlohmann::json& body) {
  // Invalid UTF-8 in the body becomes U+FFFD; the default handler would throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const BoardAnswer answer = call(base + path, &text, kCallPatience, kCallAnswerCap);
  if (answer.too_long) return Error{base + " answers, but " + answer.failure};
  if (answer.status == 0) return Error{"no answer from " + base + " (" + answer.failure + ")"};
  auto data = nlohmann::json::parse(answer.body, nullptr, false);
  // Any other body counts as an empty object, so a 404 with an HTML page ends as "HTTP 404", and a
  // 200 with plain text succeeds with {}.
  if (data.is_discarded() || !data.is_object()) data = nlohmann::json::object();
  if (answer.status < 200 || answer.status > 299) {
    const auto error = data.find("error");
    if (error != data.end() && error->is_string() && !error->get<std::string>().empty())
      return Error{error->get<std::string>()};
    return Error{"HTTP " + std::to_string(answer.status)};
  }
  return data;
}

}  // namespace tarnwick
