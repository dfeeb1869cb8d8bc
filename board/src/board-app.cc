/*
 * Assembles the board server from its options and carries it from start to exit. create() opens
 * the store and wires it to the service, hub, router and server; start() then listens and launches
 * the I/O threads, and wait() joins them and writes out the last reports. Signals, the grace timer
 * and the stop sequence run on the first I/O context, reached through control(), so
 * stop_requested_ needs no lock. Reloading TLS files and flushing reports have threads of their
 * own, each with a mutex and flags.
 */
#include "board-app.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "db-path.h"
#include "postgres-connection.h"
#include "postgres-conninfo.h"
#include "store-open.h"
#include "tls-context.h"

namespace tarnwick::board {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {
constexpr int kBackgroundNice = 10;
// Descriptors kept for everything but connections: the database, its sessions, the listening
// socket, the event loops.
constexpr rlim_t kReservedDescriptors = 128;

// Streams held at once: `given`, or half the descriptors left after the reserve, so that the
// other half always serves ordinary requests.
std::size_t stream_cap(std::size_t given) {
  if (given > 0) return given;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  // A limit of 1024 leaves 1024 - 128 = 896 and a cap of 448. A limit of 200 is too small for the
  // full reserve, so 100 are left and the cap is 50.
  const rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors
                            ? limit.rlim_cur - kReservedDescriptors
                            : limit.rlim_cur / 2;
  return std::max<std::size_t>(1, static_cast<std::size_t>(usable / 2));
}
}  // namespace

Outcome<std::unique_ptr<BoardApp>> BoardApp::create(const Options& options, const Clock& clock) {
  std::unique_ptr<BoardApp> app(new BoardApp(options, clock));
  auto store = open_store(options.db_path, options.db_password);
  if (!store) {
    if (pg::is_postgres(options.db_path)) return store.failure();
    return explain_db_failure(options.db_path, store.failure());
  }
  app->store_ = std::move(store).value();
  app->service_ = std::make_unique<Service>(*app->store_, clock, options.policy, &app->hub_);
  // The callbacks keep raw pointers into the app. These stay valid when the unique_ptr is handed
  // to the caller, because the app itself does not move. The service hears an event before the hub
  // posts it.
  app->store_->subscribe(
      [hub = &app->hub_, service = app->service_.get()](const BoardEvent& event) {
        service->heard(event);
        hub->post(event);
      },
      [hub = &app->hub_, service = app->service_.get()] {
        hub->recheck(
            [service](const StreamHolder& holder) { return service->holds_token(holder); });
      });
  app->hub_.set_limits(stream_cap(options.limits.max_streams), options.limits.max_project_streams);
  app->router_ = std::make_unique<Router>(
      *app->service_, RouterOptions{options.allowed_origins, options.trust_forwarded_for,
                                    options.forwarded_hops, options.push});

  std::shared_ptr<ssl::context> tls;
  if (!options.tls_cert.empty()) {
    auto made = make_tls_context(options.tls_cert, options.tls_key);
    if (!made) return made.failure();
    tls = std::move(made).value();
  }
  unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
  // hardware_concurrency() may answer 0, and control() needs at least one context.
  if (threads == 0) threads = 1;
  std::vector<asio::io_context*> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    app->contexts_.push_back(std::make_unique<asio::io_context>(1));
    app->keep_running_.push_back(asio::make_work_guard(*app->contexts_.back()));
    contexts.push_back(app->contexts_.back().get());
  }
  // Exactly one of workers_ and background_ is made; the server gets null for the other. The clamp
  // gives 1 background thread for 1 to 3 I/O threads and 2 from 4 upwards.
  if (const std::size_t calls = app->store_->blocking_calls()) {
    app->workers_ = std::make_unique<asio::thread_pool>(calls);
  } else {
    app->background_threads_ = std::clamp(threads / 2, 1U, 2U);
    app->background_ = std::make_unique<asio::io_context>(app->background_threads_);
    app->background_work_ =
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            app->background_->get_executor());
  }
  app->server_ = std::make_unique<Server>(contexts, *app->router_, options.limits, std::move(tls),
                                          app->workers_.get(), app->background_.get(), &app->hub_);
  return app;
}

BoardApp::~BoardApp() {
  // A started app that nobody waited for is stopped here, since destroying a joinable std::thread
  // ends the process. If listening failed or start() was not called, there is nothing to join.
  if (!threads_.empty() && !waited_) {
    request_stop();
    wait();
  }
}

Outcome<std::string> BoardApp::start() {
  auto endpoint = server_->listen(options_.host, options_.port);
  if (!endpoint) return endpoint.failure();
  server_->start();

  // Made before the I/O threads run, because a request_stop() posted early uses it as soon as they
  // do.
  grace_timer_ = std::make_unique<asio::steady_timer>(control());
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = *context] { io.run(); });
  }
  for (unsigned i = 0; i < background_threads_; ++i) {
    background_runners_.emplace_back([&io = *background_] {
      // Linux gives each thread its own nice value; a failure only costs the priority.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
      io.run();
    });
  }
  flusher_ = std::thread([this] { flush_loop(); });

  // The port is the one listen() answered with. An IPv6 host gets brackets to keep its colons
  // apart from the port's: ::1 with port 8080 becomes [::1]:8080.
  const auto& address = endpoint.value().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(options_.tls_cert.empty() ? "http://" : "https://") + host + ":" +
         std::to_string(endpoint.value().port());
}

void BoardApp::stop_on_signals() {
  hangup_ = std::make_unique<asio::signal_set>(control(), SIGHUP);
  wait_hangup();
  signals_ = std::make_unique<asio::signal_set>(control(), SIGINT, SIGTERM);
  signals_->async_wait([this](boost::system::error_code ec, int) {
    if (ec) return;
    request_stop();
    signals_->async_wait([this](boost::system::error_code second, int) {
      if (!second) stop_contexts();
    });
  });
}

Done BoardApp::reload_tls() {
  if (options_.tls_cert.empty()) return done();
  auto tls = make_tls_context(options_.tls_cert, options_.tls_key);
  if (!tls) return tls.failure();
  server_->replace_tls(std::move(tls).value());
  return done();
}

void BoardApp::wait_hangup() {
  hangup_->async_wait([this](boost::system::error_code ec, int) {
    if (ec) return;
    start_reload();
    wait_hangup();
  });
}

// The files are read on a thread of their own: the first context accepts every connection and
// runs the stop sequence, and a slow file system must not hold either up.
void BoardApp::start_reload() {
  {
    std::lock_guard lock(reload_mutex_);
    if (reloading_) {
      reload_again_ = true;  // read the files once more when this reading is done
      return;
    }
    reloading_ = true;
  }
  if (reloader_.joinable()) reloader_.join();  // has finished
  reloader_ = std::thread([this] {
    for (;;) {
      log_reload(reload_tls());
      // Signals that come during a reading only set reload_again_, so three of them cause one more
      // reading, not three. The flag is tested and reloading_ cleared under one lock: a signal is
      // either noticed here or starts a new thread.
      std::lock_guard lock(reload_mutex_);
      if (!reload_again_) {
        reloading_ = false;
        return;
      }
      reload_again_ = false;
    }
  });
}

void BoardApp::log_reload(const Done& reloaded) const {
  if (!reloaded) {
    std::fprintf(stderr, "tarnwick-board: SIGHUP: keeping the certificate in use: %s\n",
                 reloaded.failure().message.c_str());
  } else if (!options_.tls_cert.empty()) {
    std::fprintf(stderr, "tarnwick-board: SIGHUP: reloaded %s and %s\n", options_.tls_cert.c_str(),
                 options_.tls_key.c_str());
  } else {
    std::fprintf(stderr, "tarnwick-board: SIGHUP: nothing to reload without TLS\n");
  }
}

void BoardApp::request_stop() {
  // Posted so that stop_requested_ is touched on the first context alone, whatever thread the
  // caller is on; a repeated request does nothing.
  asio::post(control(), [this] {
    if (stop_requested_) return;
    stop_requested_ = true;
    grace_timer_->expires_after(options_.shutdown_grace);
    grace_timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) stop_contexts();
    });
    server_->stop([this] {
      // Once wait() has joined the I/O threads, nobody would run what is posted here.
      if (finished_) return;
      asio::post(control(), [this] {
        // Pending waits count as work: left in place, the timer and the signal sets would keep the
        // first context running even with its guard gone.
        grace_timer_->cancel();
        if (signals_) signals_->cancel();
        if (hangup_) hangup_->cancel();
        // Nothing is left to do; each thread ends once its context runs dry.
        for (auto& guard : keep_running_) guard.reset();
      });
    });
  });
}

void BoardApp::stop_contexts() {
  for (auto& context : contexts_) context->stop();
}

void BoardApp::flush_loop() {
  std::unique_lock lock(flush_mutex_);
  while (!flush_stop_) {
    flush_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return flush_stop_; });
    if (flush_stop_) break;
    // Unlocked while writing, so that wait() can set flush_stop_ without waiting for the flush. A
    // failure is logged and the loop goes on to another round.
    lock.unlock();
    if (auto flushed = service_->flush(); !flushed) {
      std::fprintf(stderr, "error: writing reports: %s\n", flushed.failure().message.c_str());
    }
    lock.lock();
  }
}

// The order matters: once the I/O threads are gone no signal can start another reload, so
// reloader_ can be joined. The last flush comes after the threads that run requests have ended, so
// that no request can add a report behind it.
int BoardApp::wait() {
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  if (reloader_.joinable()) reloader_.join();
  // Nothing is left to nudge; the hub's thread must not outlive the connections' contexts.
  hub_.stop();
  if (workers_) workers_->join();
  // Requests already handed over finish before the service goes away.
  background_work_.reset();
  for (auto& thread : background_runners_) thread.join();
  background_runners_.clear();
  finished_ = true;
  {
    std::lock_guard lock(flush_mutex_);
    // Set under the mutex, so the flusher cannot test the flag, miss the notification and then
    // sleep out its second.
    flush_stop_ = true;
  }
  flush_wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  waited_ = true;
  if (auto flushed = service_->flush(); !flushed) {
    std::fprintf(stderr, "error: writing reports: %s\n", flushed.failure().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::board
