#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "options.h"
#include "outcome.h"
#include "routes.h"
#include "server.h"
#include "service.h"
#include "store-sqlite.h"

namespace tarnwick::board {

// The whole server: store, rules, routes, listener, I/O threads and the once-a-second
// write-behind of reports. main() runs one; tests run one in-process with their own clock.
class BoardApp {
 public:
  static Outcome<std::unique_ptr<BoardApp>> create(const Options& options, const Clock& clock);
  ~BoardApp();
  BoardApp(const BoardApp&) = delete;
  BoardApp& operator=(const BoardApp&) = delete;

  // Listens and starts the threads; answers the base URL, e.g. "http://127.0.0.1:43210".
  Outcome<std::string> start();

  // Stop on SIGINT and SIGTERM; a second signal cuts the grace period short.
  void stop_on_signals();

  // Stops accepting; requests in flight finish (up to the grace period), then the threads end.
  void request_stop();

  // Waits for the threads, writes reports out; 0 when everything was written.
  int wait();

  Service& service() { return *service_; }

 private:
  BoardApp(const Options& options, const Clock& clock) : options_(options), clock_(clock) {}
  void flush_loop();

  Options options_;
  const Clock& clock_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Router> router_;
  boost::asio::io_context io_;
  // Serialises the stop sequence: signals, the grace timer and the drained notice.
  boost::asio::strand<boost::asio::io_context::executor_type> control_{io_.get_executor()};
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<boost::asio::steady_timer> grace_timer_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::vector<std::thread> threads_;
  std::thread flusher_;
  std::mutex flush_mutex_;
  std::condition_variable flush_wake_;
  bool flush_stop_ = false;
  bool stop_requested_ = false;  // on control_
  std::atomic<bool> finished_{false};
  bool waited_ = false;
};

}  // namespace tarnwick::board
