#pragma once

#include "asio.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "event-hub.h"
#include "options.h"
#include "outcome.h"
#include "routes.h"
#include "server.h"
#include "service.h"
#include "store.h"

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

  // Stop on SIGINT and SIGTERM; a second signal cuts the grace period short. Reload the TLS
  // certificate and key on SIGHUP.
  void stop_on_signals();

  // Reads the TLS certificate and key again for new connections; open connections go on with
  // the old ones. On failure the old ones stay in use. Does nothing without TLS.
  Done reload_tls();

  // Stops accepting; requests in flight finish (up to the grace period), then the threads end.
  void request_stop();

  // Waits for the threads, writes reports out; 0 when everything was written.
  int wait();

  Service& service() { return *service_; }
  const EventHub& hub() const { return hub_; }
  EventHub& hub() { return hub_; }

 private:
  BoardApp(const Options& options, const Clock& clock) : options_(options), clock_(clock) {}
  void flush_loop();
  boost::asio::io_context& control() { return *contexts_.front(); }
  void stop_contexts();
  void wait_hangup();
  void start_reload();
  void log_reload(const Done& reloaded) const;

  Options options_;
  const Clock& clock_;
  // Before the store: the store's listening thread hands events to it until the store ends.
  EventHub hub_;
  std::unique_ptr<Store> store_;
  // Runs requests for a store that waits on a database server, so the I/O threads never do.
  std::unique_ptr<boost::asio::thread_pool> workers_;
  // Otherwise runs requests with large bodies, on threads of lower priority than the I/O
  // threads, so that small requests win the CPU.
  std::unique_ptr<boost::asio::io_context> background_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      background_work_;
  unsigned background_threads_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Router> router_;
  // One I/O context per thread; each keeps running until the server has drained.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      keep_running_;
  // The stop sequence (signals, grace timer, drained notice) runs on the first context.
  std::unique_ptr<Server> server_;
  std::unique_ptr<boost::asio::steady_timer> grace_timer_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::unique_ptr<boost::asio::signal_set> hangup_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> background_runners_;
  std::thread flusher_;
  std::thread reloader_;  // reads the TLS files again after SIGHUP
  std::mutex reload_mutex_;
  bool reloading_ = false;
  bool reload_again_ = false;  // a SIGHUP came while reading
  std::mutex flush_mutex_;
  std::condition_variable flush_wake_;
  bool flush_stop_ = false;
  bool stop_requested_ = false;  // on the first context
  std::atomic<bool> finished_{false};
  bool waited_ = false;
};

}  // namespace tarnwick::board
