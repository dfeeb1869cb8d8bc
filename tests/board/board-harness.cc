/*
 * Runs a board inside the test process and talks to it over real loopback TCP. TestBoard's
 * constructor makes a temporary folder and calls start(), which builds the app, starts it and cuts
 * the port out of the URL it answers. get and post_raw then send through http_request, which opens
 * a fresh connection per call; share, join and report go through post and expect a 200.
 * EventStream keeps one socket open and reads only inside wait_for and closed_within, which both
 * add to the same received text.
 */
#include "board-harness.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::board::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Answer http_request(std::uint16_t port, http::verb method, const std::string& target,
                    const std::optional<std::string>& body, const Headers& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  // set replaces an earlier field of the same name, so the last one wins: an entry here can
  // override Host, and the token TestBoard appends last beats an Authorization the caller passed.
  for (const auto& [name, value] : headers) request.set(name, value);
  // Without a body no length is sent, while an empty body still goes through prepare_payload,
  // which gives a POST Content-Length: 0.
  if (body) {
    request.body() = *body;
    request.prepare_payload();
  }
  http::write(stream, request);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(method == http::verb::head);  // the answer has a length, but no body
  http::read(stream, buffer, parser);
  auto response = parser.release();

  Answer answer;
  answer.status = response.result_int();
  answer.body = response.body();
  // The last argument turns exceptions off, so a page or an empty body gives a discarded value and
  // Answer::error() answers "".
  answer.json = nlohmann::json::parse(answer.body, nullptr, false);
  for (const auto& field : response) answer.headers.insert(field.name_string(), field.value());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return answer;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds wait) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(wait);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  if (!bytes.empty()) asio::write(stream, asio::buffer(bytes), ec);
  std::string received;
  char chunk[4096];
  // The server's close is reported through ec as well, so it ends the loop just as an error does;
  // n is then 0 and append adds nothing.
  while (!ec) {
    const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    received.append(chunk, n);
  }
  return received;
}

EventStream::EventStream(std::uint16_t port, const std::string& token, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because TCP agrees on window scaling in the handshake. A small buffer
  // makes the server's writes back up while the test does not read.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to the board";
    closed_ = true;
    return;
  }
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              token + "\r\nAccept: text/event-stream\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
  // that ends the test process.
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "cannot send the request";
  }
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t EventStream::count(std::string_view text) const {
  std::size_t n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa", at 0 and 2. The search moves on by the
  // length of `text`, which therefore must not be empty.
  for (auto at = received_.find(text); at != std::string::npos;
       at = received_.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

bool EventStream::read_for(std::chrono::milliseconds wait) {
  if (closed_) return false;
  pollfd ready{fd_, POLLIN, 0};
  // A quiet wait answers true as well, since it says nothing about the connection; callers keep
  // their own deadline.
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool EventStream::wait_for(std::string_view text, std::chrono::milliseconds wait,
                           std::size_t wanted) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Counts over everything received since the connection opened, so text that came during an
  // earlier call satisfies this one without a read.
  while (count(text) < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_for(std::min(left, std::chrono::milliseconds(50)))) break;
  }
  return count(text) >= wanted;
}

bool EventStream::closed_within(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!read_for(std::chrono::milliseconds(50))) return true;
  }
  return closed_;
}

TestBoard::TestBoard(Options options, const std::string& db) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-board-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's, so it needs the string's own buffer.
  dir_ = mkdtemp(pattern.data());
  options_.db_path = db.empty() ? (dir_ / "board.db").string() : db;
  start();
}

TestBoard::~TestBoard() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Options TestBoard::test_options() {
  Options options;
  options.host = "127.0.0.1";
  options.port = "0";
  options.threads = 2;
  options.shutdown_grace = std::chrono::seconds(5);
  return options;
}

void TestBoard::start() {
  // ASSERT_TRUE can stand only in a function returning void, so this cannot move into the
  // constructor.
  auto app = BoardApp::create(options_, clock_);
  ASSERT_TRUE(app.ok()) << app.failure().message;
  app_ = std::move(app).value();
  auto url = app_->start();
  ASSERT_TRUE(url.ok()) << url.failure().message;
  port_ = static_cast<std::uint16_t>(std::stoi(url.value().substr(url.value().rfind(':') + 1)));
}

void TestBoard::stop() {
  // Lets the destructor run after a test has already stopped the board itself.
  if (!app_) return;
  app_->request_stop();
  EXPECT_EQ(app_->wait(), 0);
  app_.reset();
}

void TestBoard::restart() {
  // Options, database and clock carry over, but with port "0" the system picks a port anew, so ask
  // port() again afterwards.
  stop();
  start();
}

Answer TestBoard::get(const std::string& target, const std::string& token,
                      const Headers& headers) const {
  Headers all = headers;
  if (!token.empty()) all.emplace_back("Authorization", "Bearer " + token);
  return http_request(port_, http::verb::get, target, std::nullopt, all);
}

Answer TestBoard::post_raw(const std::string& target, const std::optional<std::string>& body,
                           const std::string& token, const Headers& headers) const {
  Headers all = headers;
  all.emplace_back("Content-Type", "application/json");
  if (!token.empty()) all.emplace_back("Authorization", "Bearer " + token);
  return http_request(port_, http::verb::post, target, body, all);
}

Answer TestBoard::post(const std::string& target, const nlohmann::json& body,
                       const std::string& token, const Headers& headers) const {
  return post_raw(target, body.dump(), token, headers);
}

nlohmann::json TestBoard::share(const std::string& user, const std::string& repo) {
  Answer answer = post("/projects", {{"repo", repo}, {"user", user}, {"inviteeName", ""}});
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return answer.json;
}

nlohmann::json TestBoard::join(const std::string& code, const std::string& user) {
  Answer answer = post("/join", {{"code", code}, {"user", user}});
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return answer.json;
}

void TestBoard::report(const std::string& token, const std::vector<std::string>& files,
                       const std::string& repo, const std::string& branch) {
  Answer answer =
      post("/report", {{"branch", branch}, {"files", files}, {"repo", repo}, {"user", "x"}}, token);
  EXPECT_EQ(answer.status, 200u) << answer.body;
}

}  // namespace tarnwick::board::testing
