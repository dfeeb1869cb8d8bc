#pragma once

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board-app.h"
#include "clock.h"
#include "options.h"

namespace tarnwick::board::testing {

// A clock the test moves by hand.
class FakeClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return now_; }
  void advance(std::chrono::milliseconds by) { now_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_{1'750'000'000'000};
};

struct Answer {
  unsigned status = 0;
  std::string body;
  nlohmann::json json;  // discarded when the body is not JSON
  boost::beast::http::fields headers;

  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  std::string error() const {
    return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to 127.0.0.1:port.
Answer http_request(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
                    const std::optional<std::string>& body = std::nullopt,
                    const Headers& headers = {});

// Writes raw bytes, then reads until the server closes or `wait` passes; answers what came.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds wait);

// A client of GET /events on its own connection, reading as the test asks.
class EventStream {
 public:
  // Sends the request; `receive_buffer`, when not 0, shrinks the socket's receive buffer.
  EventStream(std::uint16_t port, const std::string& token, int receive_buffer = 0);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until what came holds `text` `count` times in all, the server closes, or `wait`
  // passes; answers whether it did.
  bool wait_for(std::string_view text, std::chrono::milliseconds wait, std::size_t count = 1);
  // Reads until the server closes (true) or `wait` passes (false).
  bool closed_within(std::chrono::milliseconds wait);
  // Everything read so far, headers included.
  const std::string& received() const { return received_; }
  std::size_t count(std::string_view text) const;

 private:
  // Reads what arrives within `wait`; false once the server has closed.
  bool read_for(std::chrono::milliseconds wait);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// A real board server in this process on 127.0.0.1, port 0, with a temporary database and a
// fake clock.
class TestBoard {
 public:
  // `db` is a postgresql:// URI or empty for a SQLite file in a temporary folder.
  explicit TestBoard(Options options = test_options(), const std::string& db = "");
  ~TestBoard();

  static Options test_options();

  void restart();
  void stop();
  std::uint16_t port() const { return port_; }
  FakeClock& clock() { return clock_; }
  std::filesystem::path db_path() const { return options_.db_path; }
  const std::string& db() const { return options_.db_path; }
  BoardApp& app() { return *app_; }

  Answer get(const std::string& target, const std::string& token = "",
             const Headers& headers = {}) const;
  Answer post(const std::string& target, const nlohmann::json& body, const std::string& token = "",
              const Headers& headers = {}) const;
  Answer post_raw(const std::string& target, const std::optional<std::string>& body,
                  const std::string& token = "", const Headers& headers = {}) const;

  // A project with its owner; answers the /projects answer.
  nlohmann::json share(const std::string& user = "ana", const std::string& repo = "github.com/q/r");
  // Redeems `code` for `user`; answers the /join answer.
  nlohmann::json join(const std::string& code, const std::string& user);
  void report(const std::string& token, const std::vector<std::string>& files,
              const std::string& repo = "github.com/q/r", const std::string& branch = "main");

 private:
  void start();

  std::filesystem::path dir_;
  Options options_;
  FakeClock clock_;
  std::unique_ptr<BoardApp> app_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::board::testing
