#pragma once

#include "asio.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "outcome.h"
#include "routes.h"

namespace tarnwick::board {

struct SessionRegistry;

// HTTP/1.1 with keep-alive over TCP or TLS. Each connection lives on one of the I/O contexts,
// each run by a single thread, so a connection needs no locking and an idle or slow client
// holds a socket and a small buffer but never a thread. Time-outs: idle (no request started),
// header and body, each a flag.
class Server {
 public:
  // Accepts on the first context and hands connections to all of them in turn. `tls` is null
  // for plain HTTP; HTTPS answers carry Strict-Transport-Security. With `workers`, requests are
  // answered there and only the network stays on the I/O threads, for a store that waits on a
  // database server. Without, requests with a large body (a big report) are answered on
  // `background` when given, so that checking and comparing megabytes of paths does not hold up
  // the other connections of an I/O thread. With `hub`, GET /events opens an event stream. All
  // must outlive the server.
  Server(std::vector<boost::asio::io_context*> contexts, const Router& router, ServerLimits limits,
         std::shared_ptr<boost::asio::ssl::context> tls,
         boost::asio::thread_pool* workers = nullptr, boost::asio::io_context* background = nullptr,
         EventHub* hub = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the answer names the actual port when `port` is "0".
  Outcome<boost::asio::ip::tcp::endpoint> listen(const std::string& host, const std::string& port);
  void start();

  // New connections use `tls` from now on (a renewed certificate); connections already open
  // keep the context they began with.
  void replace_tls(std::shared_ptr<boost::asio::ssl::context> tls);

  // Stops accepting and closes idle connections; requests in flight are answered first.
  // `drained` runs once, on an I/O thread, when the last connection is gone.
  void stop(std::function<void()> drained);

 private:
  void accept();

  std::vector<boost::asio::io_context*> contexts_;
  std::size_t next_context_ = 0;  // used on the acceptor's thread only
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::mutex tls_mutex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<SessionRegistry> registry_;
};

}  // namespace tarnwick::board
