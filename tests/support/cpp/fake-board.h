#pragma once

// A board server stand-in for the app's client tests.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tarnwick::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  std::string content_type;
  bool has_content_type = false;
  bool has_user_agent = false;
  std::string body;
  int remote_port = -1;
};

// A board server stand-in on 127.0.0.1 (port chosen by the system) that records every request
// and answers the peer query with a configurable status and body.
class FakeBoard {
 public:
  FakeBoard();
  ~FakeBoard();
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer_peers(int status, std::string body, std::string content_type = "application/json");
  // What GET /healthz lists under "features"; std::nullopt (the default): a board from before
  // features, answering {"ok":true,"version":"0.1.0"}. Health checks are counted, not recorded.
  void offer_features(std::optional<std::vector<std::string>> features);
  std::size_t health_checks() const;
  // Every answer waits this long before it is sent.
  void delay_answers(std::chrono::milliseconds delay);
  std::vector<RecordedRequest> requests() const;

 private:
  void record(const httplib::Request& req);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  int peers_status_ = 200;
  std::string peers_body_ = R"({"peers":[]})";
  std::string peers_type_ = "application/json";
  std::chrono::milliseconds delay_{0};
  std::optional<std::vector<std::string>> features_;
  std::size_t health_checks_ = 0;
};

// A port on 127.0.0.1 on which nothing listens.
int closed_port();

}  // namespace tarnwick::test
