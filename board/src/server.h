#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <string>

#include "options.h"
#include "outcome.h"
#include "routes.h"

namespace tarnwick::board {

struct SessionRegistry;

// HTTP/1.1 with keep-alive over TCP or TLS: one strand per connection, so an idle or slow
// client holds a socket and a small buffer but never a thread. Time-outs: idle (no request
// started), header and body, each a flag.
class Server {
 public:
  // `tls` is null for plain HTTP; it must outlive the server.
  Server(boost::asio::io_context& io, const Router& router, ServerLimits limits,
         boost::asio::ssl::context* tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the answer names the actual port when `port` is "0".
  Outcome<boost::asio::ip::tcp::endpoint> listen(const std::string& host, const std::string& port);
  void start();

  // Stops accepting and closes idle connections; requests in flight are answered first.
  // `drained` runs once, on an I/O thread, when the last connection is gone.
  void stop(std::function<void()> drained);

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::ssl::context* tls_;
  std::shared_ptr<SessionRegistry> registry_;
};

}  // namespace tarnwick::board
