#include "server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "http-date.h"
#include "request-parts.h"

namespace tarnwick::board {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Safe from any thread: closes the connection if it waits for a request, else lets the
  // request in flight finish and closes after it.
  virtual void stop() = 0;
};

// Requests with bodies from this size on go to the background context, when there is one.
constexpr std::size_t kLargeBody = 64 * 1024;
// At most this many large requests wait for or run on the background threads. Past it one is
// answered on the I/O thread that read it, which then reads nothing more until it is done: the
// bodies held at once stay bounded.
constexpr unsigned kMostInBackground = 8;

struct SessionRegistry {
  SessionRegistry(const Router& r, ServerLimits l, asio::thread_pool* w, asio::io_context* b,
                  EventHub* h)
      : router(r), limits(l), workers(w), background(b), hub(h) {}

  bool enter_background() {
    if (in_background.fetch_add(1) < kMostInBackground) return true;
    in_background.fetch_sub(1);
    return false;
  }

  void add(const SessionBase* key, std::weak_ptr<SessionBase> session) {
    std::lock_guard lock(mutex);
    live.emplace(key, std::move(session));
  }

  void remove(const SessionBase* key) {
    std::function<void()> run;
    {
      std::lock_guard lock(mutex);
      live.erase(key);
      if (stopping && live.empty()) run = std::exchange(drained, nullptr);
    }
    if (run) run();
  }

  void stop_all(std::function<void()> when_drained) {
    std::vector<std::shared_ptr<SessionBase>> sessions;
    std::function<void()> run;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (auto& [key, weak] : live) {
        if (auto session = weak.lock()) sessions.push_back(std::move(session));
      }
      if (live.empty()) {
        run = std::move(when_drained);
      } else {
        drained = std::move(when_drained);
      }
    }
    for (auto& session : sessions) session->stop();
    if (run) run();
  }

  const Router& router;
  const ServerLimits limits;
  asio::thread_pool* const workers;
  asio::io_context* const background;
  EventHub* const hub;  // null: no event streams
  std::atomic<unsigned> in_background{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> answer_bytes{0};  // bodies of answers being written
  std::mutex mutex;
  std::unordered_map<const SessionBase*, std::weak_ptr<SessionBase>> live;
  std::function<void()> drained;
};

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// Large enough for a typical report in one read; idle connections hold this much each.
constexpr std::size_t kFirstRead = 8 * 1024;
constexpr std::chrono::seconds kTlsShutdownTimeout{5};
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr std::size_t kLingerBytes = 256 * 1024;
// Answers below this size are not counted against the answer budget.
constexpr std::uint64_t kSmallAnswer = 64 * 1024;
// At most this much of one answer is written per turn, so that a large answer shares its I/O
// thread with the other connections there instead of holding it for megabytes of copying.
constexpr std::size_t kWriteTurn = 256 * 1024;
// An event stream sends at most one event a second; events that come faster are merged.
constexpr std::chrono::seconds kEventSpacing{1};
// A stream's events are a few bytes: a small send buffer bounds what a client that does not
// read costs the kernel, and lets the write time-out find it.
constexpr int kStreamSendBuffer = 16 * 1024;
constexpr std::string_view kStreamOpen = ": tarnwick events\n\n";
constexpr std::string_view kPeersEvent = "event: peers\ndata: changed\n\n";
constexpr std::string_view kHeartbeat = ":\n\n";

// One piece of a chunked body.
std::string chunk(std::string_view data) {
  char size[20];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(length));
  out += data;
  out += "\r\n";
  return out;
}

// Browsers keep to HTTPS for this board for two years once they have seen it so.
constexpr std::string_view kHsts = "max-age=63072000";

// Request paths come from clients: keep the log to one printable line of bounded length.
std::string loggable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  return out;
}

void log_request(std::string_view method, std::string_view target, unsigned status,
                 std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string path = loggable(target_path(target));
  const std::string verb = loggable(method);
  std::fprintf(stderr, "%s %s %u %.2fms\n", verb.empty() ? "-" : verb.c_str(),
               path.empty() ? "-" : path.c_str(), status, ms);
}

Response error_response(http::status status, std::string_view message, unsigned version = 11) {
  Response response{status, version};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = "{\"error\":\"" + std::string(message) + "\"}";
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

template <class Stream>
class Session final : public SessionBase,
                      public EventSink,
                      public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  // `tls` is the context a TLS stream is made with, kept alive as long as the connection.
  template <class... Args>
  Session(std::shared_ptr<SessionRegistry> registry, std::string peer,
          std::shared_ptr<ssl::context> tls, Args&&... stream_args)
      : tls_(std::move(tls)),
        stream_(std::forward<Args>(stream_args)...),
        registry_(std::move(registry)),
        peer_(std::move(peer)) {}

  ~Session() override {
    release_answer_bytes();
    if (stream_id_) registry_->hub->leave(stream_id_);
    registry_->remove(this);
  }

  void run() {
    registry_->add(this, this->weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  void stop() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->streaming_) return self->end_stream();
      if (self->idle_) self->lowest().cancel();
    });
  }

  void nudge() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->nudge_pending_ = true;
      self->pump();
    });
  }

  void end() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->end_stream(); });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  const ServerLimits& limits() const { return registry_->limits; }

  template <class Member>
  auto bind(Member member) {
    return beast::bind_front_handler(member, this->shared_from_this());
  }

  void begin() {
    if constexpr (kTls) {
      lowest().expires_after(limits().header_timeout);
      stream_.async_handshake(ssl::stream_base::server, bind(&Session::on_handshake));
    } else {
      wait_request();
    }
  }

  void on_handshake(beast::error_code ec) {
    if (ec) return close_now();
    wait_request();
  }

  // Waits for a request's first byte under the idle time-out; the header time-out starts then.
  void wait_request() {
    if (registry_->stopping) return close();
    if (buffer_.size() > 0) return read_header();
    idle_ = true;
    lowest().expires_after(limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead), bind(&Session::on_first_bytes));
  }

  void on_first_bytes(beast::error_code ec, std::size_t bytes) {
    idle_ = false;
    if (ec) return close_now();
    buffer_.commit(bytes);
    read_header();
  }

  void read_header() {
    started_ = std::chrono::steady_clock::now();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(limits().max_body);
    parser_->eager(true);
    // Usually the whole request came with its first bytes: parse it from the buffer at once
    // and wait for the network only for what is missing.
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    if (ec) return reject(ec);
    if (parser_->is_header_done()) return on_header({}, 0);
    lowest().expires_after(limits().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, bind(&Session::on_header));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec) return reject(ec);
    const auto& request = parser_->get();
    if (beast::iequals(request[http::field::expect], "100-continue") && !parser_->is_done()) {
      continue_ = std::make_unique<http::response<http::empty_body>>(http::status::continue_, 11);
      lowest().expires_after(limits().body_timeout);
      http::async_write(stream_, *continue_, bind(&Session::on_continue));
      return;
    }
    read_body();
  }

  void on_continue(beast::error_code ec, std::size_t) {
    continue_.reset();
    if (ec) return close_now();
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return on_body({}, 0);
    lowest().expires_after(limits().body_timeout);
    http::async_read(stream_, buffer_, *parser_, bind(&Session::on_body));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec) return reject(ec);
    const auto& request = parser_->get();
    wants_stream_ = registry_->hub && request.method() == http::verb::get &&
                    target_path(request.target()) == "/events";
    // Before the token is checked: a revoke or rotation from here on ends the stream.
    if (wants_stream_) stream_mark_ = registry_->hub->mark();
    // The connection waits without a thread while a worker waits on the database.
    if (asio::thread_pool* workers = registry_->workers) return answer_from(*workers, false);
    if (registry_->background && parser_->get().body().size() >= kLargeBody &&
        registry_->enter_background()) {
      return answer_from(*registry_->background, true);
    }
    answer(registry_->router.handle(parser_->get(), peer_, holder()));
  }

  std::optional<StreamHolder>* holder() { return wants_stream_ ? &holder_ : nullptr; }

  // Answers the request on another thread, then writes the answer on this connection's own.
  template <class Context>
  void answer_from(Context& context, bool background) {
    asio::post(context, [self = this->shared_from_this(), background] {
      Response response =
          self->registry_->router.handle(self->parser_->get(), self->peer_, self->holder());
      if (background) self->registry_->in_background.fetch_sub(1);
      asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->answer(std::move(response));
      });
    });
  }

  // A request that could not be read: answer what can be answered, then close.
  void reject(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return answer(error_response(http::status::payload_too_large, "Request body too large"));
    }
    if (ec == http::error::header_limit) {
      return answer(error_response(http::status::request_header_fields_too_large,
                                   "Request header too large"));
    }
    const bool malformed =
        ec.category() == http::make_error_code(http::error::bad_target).category();
    if (malformed && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return answer(error_response(http::status::bad_request, "Malformed request"));
    }
    // Time-outs, resets and clients that went away get no answer.
    close_now();
  }

  // Headers every answer carries, streams included.
  static void stamp(Response& response) {
    response.set(http::field::date, http_date_now());
    if constexpr (kTls) response.set(http::field::strict_transport_security, kHsts);
  }

  void answer(Response response) {
    if (holder_) {
      auto [joined, id] = registry_->hub->join(*holder_, this->weak_from_this(), stream_mark_);
      if (joined == EventHub::Joined::joined) {
        stream_id_ = id;
        stamp(response);
        return start_stream(std::move(response));
      }
      holder_.reset();
      response = refused_stream(joined);
    }
    response_ = std::move(response);
    if (!hold_answer_bytes(response_.body().size())) {
      response_ = error_response(http::status::service_unavailable, "Server busy, try again");
      response_.set(http::field::retry_after, "1");
    }
    if (registry_->stopping) response_.keep_alive(false);
    stamp(response_);
    serializer_.emplace(response_);
    serializer_->limit(kWriteTurn);
    if constexpr (!kTls) {
      // Most answers fit the socket's send buffer: write them now, and hand only a remainder
      // to the event loop.
      beast::error_code ec;
      auto& socket = lowest().socket();
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      std::size_t written = 0;
      while (!ec && !serializer_->is_done() && written < kWriteTurn) {
        written += http::write_some(socket, *serializer_, ec);
      }
      if (!ec && serializer_->is_done()) return on_write({}, written);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        return on_write(ec, 0);
      }
    }
    lowest().expires_after(limits().body_timeout);
    http::async_write(stream_, *serializer_, bind(&Session::on_write));
  }

  // Counts a large answer against the server's budget while it is written. One answer always
  // goes when nothing else is held, so an answer larger than the budget is still served.
  bool hold_answer_bytes(std::uint64_t size) {
    if (size < kSmallAnswer) return true;
    const std::uint64_t before = registry_->answer_bytes.fetch_add(size);
    if (before > 0 && before + size > limits().max_answer_bytes) {
      registry_->answer_bytes.fetch_sub(size);
      return false;
    }
    held_answer_bytes_ = size;
    return true;
  }

  void release_answer_bytes() {
    registry_->answer_bytes.fetch_sub(std::exchange(held_answer_bytes_, 0));
  }

  void on_write(beast::error_code ec, std::size_t) {
    release_answer_bytes();
    const auto& request = parser_->get();
    log_request(request.method_string(), request.target(), response_.result_int(), started_);
    if (ec) return close_now();
    const bool keep_alive = response_.keep_alive();
    serializer_.reset();
    response_ = {};
    parser_.reset();
    if (!keep_alive) return close();
    wait_request();
  }

  // A stream the hub did not take: the server or project is full, or the token died meanwhile.
  Response refused_stream(EventHub::Joined joined) const {
    const unsigned version = parser_->get().version();
    if (joined == EventHub::Joined::gone) {
      Response response =
          error_response(http::status::unauthorized, "Missing or invalid token", version);
      return response;
    }
    Response response = error_response(
        http::status::service_unavailable,
        joined == EventHub::Joined::full ? "Too many event streams; try again later" : "Try again",
        version);
    // Past a cap, apps fall back on their peer queries and try again later.
    response.set(http::field::retry_after, joined == EventHub::Joined::full ? "60" : "1");
    return response;
  }

  // Frames a piece of the stream: a chunk in HTTP/1.1, as it is in HTTP/1.0, whose body ends
  // when the connection closes.
  std::string piece(std::string_view data) const {
    return chunked_ ? chunk(data) : std::string(data);
  }

  // From here on the connection carries events until either side ends it.
  void start_stream(Response response) {
    const auto& request = parser_->get();
    log_request(request.method_string(), request.target(), response.result_int(), started_);
    streaming_ = true;
    chunked_ = request.version() >= 11;
    std::string head = chunked_ ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    response.erase(http::field::connection);
    for (const auto& field : response) {
      head += field.name_string();
      head += ": ";
      head += field.value();
      head += "\r\n";
    }
    head += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    head += piece(kStreamOpen);
    parser_.reset();
    buffer_.clear();
    beast::error_code ignored;
    lowest().socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    lowest().expires_never();
    write_stream(std::move(head));
    watch_client();
    beat();
  }

  // Clients send nothing on a stream: anything, or the end, closes it.
  void watch_client() {
    stream_.async_read_some(
        buffer_.prepare(512),
        [self = this->shared_from_this()](beast::error_code, std::size_t) { self->end_stream(); });
  }

  void beat() {
    heartbeat_.expires_after(limits().heartbeat);
    heartbeat_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->beat_pending_ = true;
      self->pump();
      self->beat();
    });
  }

  // Writes what is due, one piece at a time: a stream holds at most one piece and two flags, so
  // a client that reads nothing costs no more than one that does, until the write time-out.
  void pump() {
    if (!streaming_ || ended_ || writing_) return;
    if (nudge_pending_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_event_ >= kEventSpacing) {
        nudge_pending_ = false;
        beat_pending_ = false;
        last_event_ = now;
        return write_stream(piece(kPeersEvent));
      }
      if (!spacing_armed_) {
        spacing_armed_ = true;
        spacing_.expires_at(last_event_ + kEventSpacing);
        spacing_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
          self->spacing_armed_ = false;
          if (!ec) self->pump();
        });
      }
    }
    if (beat_pending_) {
      beat_pending_ = false;
      write_stream(piece(kHeartbeat));
    }
  }

  void write_stream(std::string text) {
    writing_ = true;
    out_ = std::move(text);
    write_deadline_.expires_after(limits().body_timeout);
    write_deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->end_stream();
    });
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->write_deadline_.cancel();
                        if (ec) return self->end_stream();
                        self->pump();
                      });
  }

  void end_stream() {
    if (ended_) return;
    ended_ = true;
    heartbeat_.cancel();
    spacing_.cancel();
    write_deadline_.cancel();
    close_now();
  }

  void close() {
    if constexpr (kTls) {
      lowest().expires_after(kTlsShutdownTimeout);
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->close_now(); });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      linger();
    }
  }

  // Reads and drops what the client still sends for a while before closing: closing with
  // unread data would reset the connection and could destroy the answer just sent.
  void linger() {
    if (lingered_ >= kLingerBytes) return close_now();
    lowest().expires_after(kLingerTimeout);
    buffer_.clear();
    lowest().async_read_some(
        buffer_.prepare(kFirstRead),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t bytes) {
          if (ec) return self->close_now();
          self->lingered_ += bytes;
          self->linger();
        });
  }

  void close_now() { lowest().close(); }

  std::shared_ptr<ssl::context> tls_;
  Stream stream_;
  std::shared_ptr<SessionRegistry> registry_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<http::response<http::empty_body>> continue_;
  Response response_;
  std::uint64_t held_answer_bytes_ = 0;
  std::optional<http::response_serializer<AnswerBody>> serializer_;
  std::chrono::steady_clock::time_point started_;
  std::size_t lingered_ = 0;
  bool idle_ = false;
  // The event stream, when the connection carries one.
  bool wants_stream_ = false;
  std::uint64_t stream_mark_ = 0;
  std::optional<StreamHolder> holder_;
  bool chunked_ = true;
  bool streaming_ = false;
  bool ended_ = false;
  bool writing_ = false;
  bool nudge_pending_ = false;
  bool beat_pending_ = false;
  bool spacing_armed_ = false;
  std::uint64_t stream_id_ = 0;
  std::string out_;
  std::chrono::steady_clock::time_point last_event_{};
  asio::steady_timer heartbeat_{stream_.get_executor()};
  asio::steady_timer spacing_{stream_.get_executor()};
  asio::steady_timer write_deadline_{stream_.get_executor()};
};

}  // namespace

Server::Server(std::vector<asio::io_context*> contexts, const Router& router, ServerLimits limits,
               std::shared_ptr<ssl::context> tls, asio::thread_pool* workers,
               asio::io_context* background, EventHub* hub)
    : contexts_(std::move(contexts)),
      acceptor_(*contexts_.front()),
      retry_timer_(acceptor_.get_executor()),
      tls_(std::move(tls)),
      registry_(std::make_shared<SessionRegistry>(router, limits, workers, background, hub)) {}

Server::~Server() = default;

Outcome<tcp::endpoint> Server::listen(const std::string& host, const std::string& port) {
  beast::error_code ec;
  tcp::resolver resolver(*contexts_.front());
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail(Fault::bad_request, "cannot resolve " + host + ": " + ec.message());
  }
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(Fault::internal, "cannot listen on " + host + ":" + port + ": " + ec.message());
  }
  tcp::endpoint local = acceptor_.local_endpoint(ec);
  if (ec) return fail(Fault::internal, "cannot listen: " + ec.message());
  return local;
}

void Server::start() {
  asio::dispatch(acceptor_.get_executor(), [this] { accept(); });
}

void Server::accept() {
  asio::io_context& target = *contexts_[next_context_++ % contexts_.size()];
  acceptor_.async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning, then try again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        retry_timer_.expires_after(std::chrono::milliseconds(50));
        retry_timer_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec && acceptor_.is_open()) accept();
        });
        return;
      }
      return accept();
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto remote = socket.remote_endpoint(ignored);
    std::string peer = ignored ? std::string() : remote.address().to_string();
    std::shared_ptr<ssl::context> tls;
    {
      std::lock_guard lock(tls_mutex_);
      tls = tls_;
    }
    if (tls) {
      ssl::context& context = *tls;
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          registry_, std::move(peer), std::move(tls), std::move(socket), context)
          ->run();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(registry_, std::move(peer), nullptr,
                                                   std::move(socket))
          ->run();
    }
    accept();
  });
}

void Server::replace_tls(std::shared_ptr<ssl::context> tls) {
  std::lock_guard lock(tls_mutex_);
  tls_ = std::move(tls);
}

void Server::stop(std::function<void()> drained) {
  asio::post(acceptor_.get_executor(), [this, drained = std::move(drained)]() mutable {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    registry_->stop_all(std::move(drained));
  });
}

}  // namespace tarnwick::board
