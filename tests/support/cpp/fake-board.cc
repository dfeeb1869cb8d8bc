/*
 * Runs an HTTP server on a thread of its own while the test thread sets the answers and reads back
 * what arrived. Requests that reach the report and peer handlers are recorded with their body,
 * those for unknown paths in a hook that runs earlier, and health checks are only counted. The
 * settings and records are shared between threads under mu_. The constructor returns once the
 * server is running, so url() can be used at once.
 */
#include "fake-board.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tarnwick::test {

FakeBoard::FakeBoard() {
  server_.set_tcp_nodelay(true);
  // Requests no route matches (a proxy request, say) are recorded too, without their body:
  // this hook runs before the body is read.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // The paths left out here have handlers that do their own recording or counting; recording
    // them here as well would list a request twice.
    if (req.path != "/report" && req.path != "/tarnwick" && req.path != "/healthz") record(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // This must come before the lock: record() takes mu_ itself, and a std::mutex cannot be locked
    // twice by one thread.
    record(req);
    std::lock_guard lock(mu_);
    if (req.method == "GET") {
      res.status = peers_status_;
      res.set_content(peers_body_, peers_type_.c_str());
    } else {
      res.status = 200;
      res.set_content("{}", "application/json");
    }
  };
  server_.Post("/report", handle);
  server_.Get("/tarnwick", handle);
  server_.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++health_checks_;
    nlohmann::json answer = {{"ok", true}, {"version", "0.1.0"}};
    // An empty list still writes "features":[], which a client can tell from the key being absent.
    if (features_) answer["features"] = *features_;
    res.set_content(answer.dump(), "application/json");
  });
  // Binding before the thread starts fixes the port, so port_ is not written while the server
  // runs.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBoard::~FakeBoard() {
  // stop() makes listen_after_bind return; without it the join would wait forever.
  server_.stop();
  thread_.join();
}

void FakeBoard::answer_peers(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  peers_status_ = status;
  peers_body_ = std::move(body);
  peers_type_ = std::move(content_type);
}

void FakeBoard::offer_features(std::optional<std::vector<std::string>> features) {
  std::lock_guard lock(mu_);
  features_ = std::move(features);
}

std::size_t FakeBoard::health_checks() const {
  std::lock_guard lock(mu_);
  return health_checks_;
}

void FakeBoard::delay_answers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<RecordedRequest> FakeBoard::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeBoard::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.authorization = req.get_header_value("Authorization");
  r.has_content_type = req.has_header("Content-Type");
  r.content_type = req.get_header_value("Content-Type");
  r.has_user_agent = req.has_header("User-Agent");
  r.body = req.body;
  r.remote_port = req.remote_port;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    // The delay is copied under the lock and slept outside it, so a slow answer does not block a
    // test that calls requests() meanwhile.
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname then tells which.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening, then closed: connecting is refused
  return ntohs(addr.sin_port);
}

}  // namespace tarnwick::test
