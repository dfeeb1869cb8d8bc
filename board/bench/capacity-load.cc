// Open-loop load on a running tarnwick-board, the way teams load it: members in projects of
// 3 to 30, each sending a report (20 to 200 paths, the first 3 from the project's 40 shared
// ones) and a peer query every 20 s at its own phase, give or take a second; up to STREAMS of
// them also hold GET /events. Requests go over a pool of keep-alive connections; each latency
// is taken from the moment the request was due, so a queue in front of a slow board counts
// against it. One thread and hand-written HTTP/1.1 keep the generator's own CPU small beside
// the board's, which it measures. Used by scripts/bench-capacity.
// Usage: tarnwick-capacity-load BOARD_URL STEPS STEP_SECONDS STREAMS BOARD_PID
//   STEPS: member counts to try in turn, e.g. 10000,20000,40000; the run stops at the first
//   step whose p99 passes 50 ms or that sees errors. Prints one JSON line per step.
// Environment: BENCH_CHANGE, the fraction of reports whose file list differs from the member's
//   last one by one path (default 0.02); the other reports repeat the last one byte for byte.
//   BENCH_WARMUP, the cycles of 20 s each step runs before it is measured (default 2).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// GCC 12 at -O2 reports a false -Wnull-dereference inside Asio's scheduler, as in the board.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::chrono::milliseconds kCycle{20'000};
// The schedule is a wheel of 20 ms slots; a member is sent when its slot begins.
constexpr std::chrono::milliseconds kSlot{20};
constexpr std::int64_t kSlots = kCycle / kSlot;
// A member's next turn is a cycle later, give or take this many slots (a second).
constexpr int kJitterSlots = 50;
// Two cycles' worth of slots: a next turn never lands in a slot of the cycle under way.
constexpr std::int64_t kWheel = 2 * kSlots;
constexpr std::size_t kPoolSize = 256;
// Projects being set up at once.
constexpr std::size_t kSetUpAtOnce = 32;
constexpr int kSharedPaths = 40;
constexpr double kP99LimitMs = 50;
// An answer's head longer than this is no answer of the board's.
constexpr std::size_t kMostHead = 64 * 1024;
constexpr std::chrono::milliseconds kReconnectDelay{100};
constexpr std::string_view kPeersEvent = "event: peers";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tarnwick-capacity-load: %s\n", what.c_str());
  std::exit(1);
}

// The load's own pseudo-random sequence, the same in every run.
class Random {
 public:
  // In [0, 1).
  double next() {
    seed_ = (seed_ * 1103515245U + 12345U) & 0x7fffffffU;
    return static_cast<double>(seed_) / 2147483648.0;
  }
  // In [low, high].
  int between(int low, int high) { return low + static_cast<int>(next() * (high - low + 1)); }

 private:
  std::uint32_t seed_ = 12345;
};

bool equal_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// As JavaScript's encodeURIComponent.
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string post(std::string_view path, std::string_view body, std::string_view token) {
  std::string out;
  out.reserve(160 + token.size() + body.size());
  out += "POST ";
  out += path;
  out += " HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n";
  if (!token.empty()) {
    out += "Authorization: Bearer ";
    out += token;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// What the load needs of an answer's head.
struct Head {
  int status = 0;
  std::size_t length = 0;
  bool close = false;
  std::string_view etag;
};

// The head up to and including its last line's CRLF; nothing for what the board never sends
// (the board frames its answers by their length).
std::optional<Head> parse_head(std::string_view text) {
  if (text.size() < 12 || text.substr(0, 7) != "HTTP/1.") return std::nullopt;
  Head head;
  const auto status = number<int>(text.substr(9, 3));
  if (!status) return std::nullopt;
  head.status = *status;
  std::optional<std::size_t> length;
  bool chunked = false;
  for (std::size_t at = text.find("\r\n") + 2; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equal_ignoring_case(name, "content-length")) {
      length = number<std::size_t>(value);
      if (!length) return std::nullopt;
    } else if (equal_ignoring_case(name, "transfer-encoding")) {
      chunked = true;
    } else if (equal_ignoring_case(name, "connection")) {
      head.close = equal_ignoring_case(value, "close");
    } else if (equal_ignoring_case(name, "etag")) {
      head.etag = value;
    }
  }
  if (chunked) return std::nullopt;
  const bool bodiless = head.status / 100 == 1 || head.status == 204 || head.status == 304;
  head.length = bodiless ? 0 : length.value_or(0);
  return head;
}

enum class Kind : std::uint8_t { set_up, report, peers };

struct Job {
  std::shared_ptr<const std::string> bytes;
  Clock::time_point due;
  Kind kind = Kind::set_up;
  std::uint32_t member = 0;
  // Set-up calls only: gets the answer's status (0: the connection was lost) and body.
  std::function<void(int, std::string&)> then;
};

class Load;

// One keep-alive connection of the pool: one request at a time. The bodies of the load's
// answers are counted off as they come and never kept; only set-up answers are.
class Connection {
 public:
  Connection(asio::io_context& io, Load& load) : load_(load), socket_(io), retry_(io) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void connect();
  void send(Job job);

 private:
  void read();
  void readable(const error_code& error);
  // Takes bytes of the answer under way; false when the connection is done for.
  bool take(const char* data, std::size_t size);
  // The connection closed or broke: its request, if any, failed; a new one replaces it.
  void lost();

  Load& load_;
  tcp::socket socket_;
  asio::steady_timer retry_;
  // Counts the sockets this connection has had: handlers of an earlier one do nothing.
  std::uint64_t generation_ = 0;
  bool opened_before_ = false;
  std::optional<Job> job_;
  bool writing_ = false;
  bool in_body_ = false;
  int status_ = 0;
  bool close_ = false;
  std::size_t body_left_ = 0;
  std::string head_;
  std::string etag_;
  std::string body_;
  // Peer answers run to tens of KiB.
  std::array<char, 64 * 1024> buffer_{};
};

// A held GET /events: counts the peers events that come; it should never end.
class Stream {
 public:
  Stream(asio::io_context& io, const tcp::endpoint& board, std::string_view token,
         std::uint64_t& events)
      : socket_(io), events_(events) {
    request_ = "GET /events HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer ";
    request_ += token;
    request_ += "\r\n\r\n";
    socket_.async_connect(board, [this](const error_code& error) {
      if (error) return end();
      asio::async_write(socket_, asio::buffer(request_), [this](const error_code& e, std::size_t) {
        if (e) return end();
        read();
      });
    });
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool gone() const { return gone_; }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buffer_.data() + carry_, buffer_.size() - carry_),
                            [this](const error_code& error, std::size_t size) {
                              if (error) return end();
                              // The last bytes of the read before come first, so an event split
                              // between two reads is seen; they are too few to hold a whole one
                              // counted before.
                              const std::string_view seen(buffer_.data(), carry_ + size);
                              // The answer's status line comes whole in the first read: any but 200
                              // is no stream.
                              if (!started_ && seen.substr(0, 12) != "HTTP/1.1 200") return end();
                              started_ = true;
                              for (auto at = seen.find(kPeersEvent); at != std::string_view::npos;
                                   at = seen.find(kPeersEvent, at + kPeersEvent.size())) {
                                ++events_;
                              }
                              carry_ = std::min(seen.size(), kPeersEvent.size() - 1);
                              std::memmove(buffer_.data(), seen.data() + seen.size() - carry_,
                                           carry_);
                              read();
                            });
  }
  void end() {
    gone_ = true;
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::uint64_t& events_;
  std::string request_;
  std::array<char, 256> buffer_{};
  std::size_t carry_ = 0;
  bool started_ = false;
  bool gone_ = false;
};

struct Settings {
  tcp::endpoint board;
  std::vector<std::size_t> steps;
  std::chrono::nanoseconds step{};
  std::size_t streams = 0;
  std::string board_pid;
  double change = 0.02;
  unsigned warm_up_cycles = 2;
};

struct Project {
  std::string repo;
  std::string encoded_repo;
  std::string token;
};

struct Member {
  std::string token;
  std::uint32_t project = 0;
  std::uint32_t index = 0;
  std::uint16_t paths = 0;
  // Its slot in the cycle.
  std::uint16_t phase = 0;
  std::array<std::uint8_t, 3> shared{};
  // Whether its list holds the path it toggles.
  bool extra = false;
  std::string etag;
  std::shared_ptr<const std::string> report;
  std::shared_ptr<const std::string> peers;
};

// The board's CPU time so far in seconds.
double board_cpu_seconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  std::getline(in, text);
  const std::size_t name_end = text.rfind(") ");
  if (name_end == std::string::npos) fail("cannot read /proc/" + pid + "/stat");
  // After the name: state (field 3) ... utime (14) and stime (15).
  std::istringstream fields(text.substr(name_end + 2));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) fail("cannot read /proc/" + pid + "/stat");
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The board's resident memory in MiB.
double board_rss_mib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  fail("cannot read /proc/" + pid + "/status");
}

// This process's CPU time so far in seconds.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

class Load {
 public:
  Load(asio::io_context& io, Settings settings)
      : io_(io),
        settings_(std::move(settings)),
        tick_timer_(io),
        step_timer_(io),
        wheel_(static_cast<std::size_t>(kWheel)) {}

  // Opens the pool; the steps begin once all of it is open.
  void start() {
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      pool_.push_back(std::make_unique<Connection>(io_, *this));
      pool_.back()->connect();
    }
  }

  const tcp::endpoint& board() const { return settings_.board; }

  // A pool connection opened for the first time.
  void opened(Connection& connection) {
    if (++opened_ == kPoolSize) run_step(0);
    idle(connection);
  }
  // A pool connection failed to open: the board is not there, or went away and is retried.
  void not_opened(const error_code& error) {
    if (opened_ < kPoolSize) fail("cannot connect to the board: " + error.message());
  }

  // A pool connection that was free broke; it is free again once opened anew.
  void forget(Connection& connection) {
    idle_.erase(std::remove(idle_.begin(), idle_.end(), &connection), idle_.end());
  }

  // A pool connection is free for the next request.
  void idle(Connection& connection) {
    if (queue_.empty()) {
      idle_.push_back(&connection);
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    connection.send(std::move(job));
  }

  void answered(Job& job, int status, std::string_view etag, std::string& body) {
    if (stats_ && job.due >= stats_->from) {
      stats_->latencies.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - job.due).count());
      if (status != 200 && status != 304) ++stats_->errors;
    }
    if (job.kind == Kind::peers && status == 200) {
      Member& member = members_[job.member];
      if (member.etag != etag) {
        member.etag = etag;
        member.peers = std::make_shared<const std::string>(peers_request(member));
      }
    }
    if (job.then) job.then(status, body);
  }

 private:
  // Free connections are taken in the order they came free, so that all of them stay in use
  // and none meets the board's idle time-out.
  void submit(Job job) {
    if (idle_.empty()) {
      queue_.push_back(std::move(job));
      return;
    }
    Connection* connection = idle_.front();
    idle_.pop_front();
    connection->send(std::move(job));
  }

  // ---- set-up: the same calls a team makes, over the pool's connections ----
  void call(std::string_view path, const std::string& body, std::string_view token,
            std::function<void(const nlohmann::json&)> then) {
    Job job;
    job.bytes = std::make_shared<const std::string>(post(path, body, token));
    job.due = Clock::now();
    job.then = [path = std::string(path), then = std::move(then)](int status, std::string& answer) {
      if (status != 200) fail(path + ": HTTP " + std::to_string(status) + " " + answer);
      const auto parsed = nlohmann::json::parse(answer, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) fail(path + ": the answer is no object");
      then(parsed);
    };
    submit(std::move(job));
  }

  static std::string text(const nlohmann::json& answer, const char* key) {
    const auto found = answer.find(key);
    if (found == answer.end() || !found->is_string()) {
      fail(std::string("the answer has no ") + key);
    }
    return found->get<std::string>();
  }

  // Sets up projects until the members reach the target, then calls done.
  void grow(std::size_t target, std::function<void()> done) {
    target_ = target;
    grown_ = std::move(done);
    set_up_more();
  }

  void set_up_more() {
    while (setting_up_ < kSetUpAtOnce && members_.size() + planned_ < target_) add_project();
    if (setting_up_ == 0 && grown_) {
      auto done = std::move(grown_);
      grown_ = nullptr;
      done();
    }
  }

  void add_project() {
    const std::size_t p = projects_.size();
    Project& project = projects_.emplace_back();
    project.repo = "github.com/bench/p" + std::to_string(p);
    project.encoded_repo = encode_component(project.repo);
    const int size = random_.between(3, 30);
    ++setting_up_;
    planned_ += static_cast<std::size_t>(size);
    const nlohmann::json body = {{"repo", project.repo}, {"user", "m0"}, {"inviteeName", ""}};
    call("/projects", body.dump(), {}, [this, p, size](const nlohmann::json& owner) {
      projects_[p].token = text(owner, "token");
      enlist(p, projects_[p].token);
      invite(p, 1, size);
    });
  }

  // Member i of the project joins; the last one ends the project's set-up.
  void invite(std::size_t p, int i, int size) {
    if (i == size) {
      --setting_up_;
      set_up_more();
      return;
    }
    call("/invites", "{}", projects_[p].token, [this, p, i, size](const nlohmann::json& code) {
      const nlohmann::json body = {{"code", text(code, "code")}, {"user", "m" + std::to_string(i)}};
      call("/join", body.dump(), {}, [this, p, i, size](const nlohmann::json& joined) {
        enlist(p, text(joined, "token"));
        invite(p, i + 1, size);
      });
    });
  }

  void enlist(std::size_t p, std::string token) {
    Member& member = members_.emplace_back();
    member.token = std::move(token);
    member.project = static_cast<std::uint32_t>(p);
    member.index = static_cast<std::uint32_t>(members_.size() - 1);
    member.paths = static_cast<std::uint16_t>(random_.between(20, 200));
    for (auto& shared : member.shared) {
      shared = static_cast<std::uint8_t>(random_.between(0, kSharedPaths - 1));
    }
    member.phase = static_cast<std::uint16_t>(random_.next() * static_cast<double>(kSlots));
    member.report = std::make_shared<const std::string>(report_request(member));
    member.peers = std::make_shared<const std::string>(peers_request(member));
    --planned_;
  }

  // The member's POST /report. Paths and repositories hold nothing JSON escapes.
  std::string report_request(const Member& member) const {
    const std::string own = "src/m" + std::to_string(member.index) + "/dir-";
    const std::size_t count = member.paths + (member.extra ? 1U : 0U);
    std::string body;
    body.reserve(80 + count * (own.size() + 16));
    body += R"({"branch":"main","files":[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) body += ',';
      body += '"';
      if (i < member.shared.size()) {
        const std::string n = std::to_string(member.shared[i]);
        body += "src/shared/module-" + n + "/file-" + n + ".ts";
      } else {
        body += own + std::to_string(i % 17) + "/file-" + std::to_string(i) + ".ts";
      }
      body += '"';
    }
    body += R"(],"repo":")";
    body += projects_[member.project].repo;
    body += R"(","user":"x"})";
    return post("/report", body, member.token);
  }

  // The member's GET /tarnwick, conditional on the last answer's ETag when it had one.
  std::string peers_request(const Member& member) const {
    std::string out = "GET /tarnwick?user=x&repo=";
    out += projects_[member.project].encoded_repo;
    out += " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer ";
    out += member.token;
    out += "\r\n";
    if (!member.etag.empty()) {
      out += "If-None-Match: ";
      out += member.etag;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // ---- the open-loop schedule ----
  void send_turn(std::uint32_t m, Clock::time_point due) {
    Member& member = members_[m];
    if (settings_.change > 0 && random_.next() < settings_.change) {
      member.extra = !member.extra;
      member.report = std::make_shared<const std::string>(report_request(member));
    }
    submit(Job{member.report, due, Kind::report, m, {}});
    submit(Job{member.peers, due, Kind::peers, m, {}});
  }

  void tick() {
    const auto now = Clock::now();
    const std::int64_t current = (now - start_) / kSlot;
    // A new member's first turn comes within the next cycle, at its phase.
    for (; placed_ < members_.size(); ++placed_) {
      wheel_[static_cast<std::size_t>((current + 1 + members_[placed_].phase) % kWheel)].push_back(
          static_cast<std::uint32_t>(placed_));
    }
    moves_.clear();
    for (; sent_ <= current; ++sent_) {
      auto& slot = wheel_[static_cast<std::size_t>(sent_ % kWheel)];
      // Due when its slot began, or as it ended if this tick came late (the generator was
      // held up): the delay then counts against the latency, as it would for a client.
      const auto due = std::min(now, start_ + (sent_ + 1) * kSlot);
      for (const std::uint32_t m : slot) {
        send_turn(m, due);
        const std::int64_t next = sent_ + kSlots + random_.between(-kJitterSlots, kJitterSlots);
        moves_.emplace_back(m, static_cast<std::size_t>(next % kWheel));
      }
      slot.clear();
    }
    for (const auto& [m, slot] : moves_) wheel_[slot].push_back(m);
    tick_timer_.expires_at(start_ + (current + 1) * kSlot);
    tick_timer_.async_wait([this](const error_code& error) {
      if (!error) tick();
    });
  }

  // ---- steps ----
  template <typename Then>
  void after(std::chrono::nanoseconds wait, Then then) {
    step_timer_.expires_after(wait);
    step_timer_.async_wait([then = std::move(then)](const error_code& error) {
      if (!error) then();
    });
  }

  void run_step(std::size_t k) {
    grow(settings_.steps[k], [this, k] {
      const std::size_t streams = std::min(settings_.streams, members_.size());
      while (streams_.size() < streams) {
        streams_.push_back(std::make_unique<Stream>(io_, settings_.board,
                                                    members_[streams_.size()].token, events_));
      }
      if (!scheduling_) {
        scheduling_ = true;
        start_ = Clock::now();
        tick();
      }
      // The first cycles let every new member's first report in, and the board catch up on what
      // that burst cost it (a store on a database server reads each new member's token and
      // project there once); the rest of the step is measured, in steady state.
      after(kCycle * settings_.warm_up_cycles, [this, k] {
        stats_.emplace();
        stats_->from = Clock::now();
        events_before_ = events_;
        board_cpu_before_ = board_cpu_seconds(settings_.board_pid);
        own_cpu_before_ = own_cpu_seconds();
        after(settings_.step, [this, k] {
          if (report_step() && k + 1 < settings_.steps.size()) {
            run_step(k + 1);
          } else {
            io_.stop();
          }
        });
      });
    });
  }

  // Prints the step's line; whether it held.
  bool report_step() {
    const double seconds = std::chrono::duration<double>(Clock::now() - stats_->from).count();
    const double board_cpu = board_cpu_seconds(settings_.board_pid) - board_cpu_before_;
    const double own_cpu = own_cpu_seconds() - own_cpu_before_;
    auto& latencies = stats_->latencies;
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&latencies](double p) {
      if (latencies.empty()) return 0.0;
      const auto at = static_cast<std::size_t>(static_cast<double>(latencies.size()) * p);
      return latencies[std::min(latencies.size() - 1, at)];
    };
    const auto closed = static_cast<std::size_t>(
        std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->gone(); }));
    const double member_cycles = static_cast<double>(members_.size()) * seconds /
                                 std::chrono::duration<double>(kCycle).count();
    nlohmann::ordered_json line;
    line["members"] = members_.size();
    line["streams"] = streams_.size() - closed;
    line["requests"] = latencies.size();
    line["rps"] = std::llround(static_cast<double>(latencies.size()) / seconds);
    line["p50_ms"] = rounded(percentile(0.5), 2);
    line["p99_ms"] = rounded(percentile(0.99), 2);
    line["errors"] = stats_->errors + closed;
    line["events"] = events_ - events_before_;
    line["queued"] = queue_.size();
    line["board_cpu_percent"] = std::llround(board_cpu / seconds * 100);
    line["board_rss_mib"] = std::llround(board_rss_mib(settings_.board_pid));
    line["generator_cpu_percent"] = std::llround(own_cpu / seconds * 100);
    line["board_us_per_member_cycle"] = rounded(board_cpu / member_cycles * 1e6, 1);
    // Requests still waiting for a connection at the end were due and never answered: a board
    // that falls that far behind did not hold, whatever the answered ones took.
    const bool held = !latencies.empty() && queue_.size() <= kPoolSize &&
                      percentile(0.99) <= kP99LimitMs && stats_->errors + closed == 0;
    line["held"] = held;
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
    stats_.reset();
    return held;
  }

  struct Stats {
    Clock::time_point from;
    std::vector<double> latencies;
    std::size_t errors = 0;
  };

  asio::io_context& io_;
  const Settings settings_;
  Random random_;
  std::vector<std::unique_ptr<Connection>> pool_;
  std::size_t opened_ = 0;
  std::deque<Connection*> idle_;
  std::deque<Job> queue_;
  std::vector<Project> projects_;
  std::deque<Member> members_;
  std::size_t target_ = 0;
  std::size_t setting_up_ = 0;
  // Members of the projects being set up that have not joined yet.
  std::size_t planned_ = 0;
  std::function<void()> grown_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::uint64_t events_ = 0;
  std::uint64_t events_before_ = 0;
  bool scheduling_ = false;
  Clock::time_point start_;
  asio::steady_timer tick_timer_;
  asio::steady_timer step_timer_;
  std::vector<std::vector<std::uint32_t>> wheel_;
  std::vector<std::pair<std::uint32_t, std::size_t>> moves_;
  std::size_t placed_ = 0;
  std::int64_t sent_ = 0;
  std::optional<Stats> stats_;
  double board_cpu_before_ = 0;
  double own_cpu_before_ = 0;
};

void Connection::connect() {
  const std::uint64_t generation = ++generation_;
  socket_.async_connect(load_.board(), [this, generation](const error_code& error) {
    if (generation != generation_) return;
    if (error) {
      load_.not_opened(error);
      error_code ignored;
      socket_.close(ignored);
      retry_.expires_after(kReconnectDelay);
      retry_.async_wait([this, generation](const error_code& e) {
        if (!e && generation == generation_) connect();
      });
      return;
    }
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    read();
    if (opened_before_) {
      load_.idle(*this);
    } else {
      opened_before_ = true;
      load_.opened(*this);
    }
  });
}

void Connection::send(Job job) {
  job_ = std::move(job);
  writing_ = true;
  // The bytes stay alive until written even if the member's request is made anew meanwhile.
  asio::async_write(
      socket_, asio::buffer(*job_->bytes),
      [this, generation = generation_, bytes = job_->bytes](const error_code& error, std::size_t) {
        if (generation != generation_) return;
        writing_ = false;
        if (error) lost();
      });
}

// Waits for the socket to be readable and then reads what is there, rather than trying a read
// after every answer that would find nothing: most reads would be such tries.
void Connection::read() {
  socket_.async_wait(tcp::socket::wait_read,
                     [this, generation = generation_](const error_code& error) {
                       if (generation == generation_) readable(error);
                     });
}

void Connection::readable(const error_code& error) {
  if (error) return lost();
  for (;;) {
    error_code e;
    const std::size_t size = socket_.read_some(asio::buffer(buffer_), e);
    if (e == asio::error::would_block) break;
    if (e || !take(buffer_.data(), size)) return lost();
    // A short read took all there was.
    if (size < buffer_.size()) break;
  }
  read();
}

bool Connection::take(const char* data, std::size_t size) {
  if (!job_) return false;  // nothing was asked
  if (!in_body_) {
    // The head is parsed where it was read, unless an earlier read brought its beginning.
    const std::size_t before = head_.size();
    std::string_view text(data, size);
    if (before > 0) {
      head_.append(data, std::min(size, kMostHead));
      text = head_;
    }
    const std::size_t end = text.find("\r\n\r\n", before < 3 ? 0 : before - 3);
    if (end == std::string_view::npos) {
      if (before == 0) head_.assign(data, size);
      return head_.size() <= kMostHead;
    }
    const auto head = parse_head(text.substr(0, end + 2));
    if (!head) return false;
    status_ = head->status;
    close_ = head->close;
    body_left_ = head->length;
    etag_.assign(head->etag);
    head_.clear();
    body_.clear();
    in_body_ = true;
    const std::size_t used = end + 4 - before;
    data += used;
    size -= used;
  }
  const std::size_t taken = std::min(size, body_left_);
  if (job_->kind == Kind::set_up) body_.append(data, taken);
  body_left_ -= taken;
  size -= taken;
  if (body_left_ > 0) return true;
  if (size > 0) return false;  // more than was asked for
  in_body_ = false;
  Job job = std::move(*job_);
  job_.reset();
  load_.answered(job, status_, etag_, body_);
  // An answer that came before its request was all written leaves the connection unusable.
  if (close_ || writing_) return false;
  load_.idle(*this);
  return true;
}

void Connection::lost() {
  ++generation_;
  error_code ignored;
  socket_.close(ignored);
  writing_ = false;
  in_body_ = false;
  head_.clear();
  if (job_) {
    Job job = std::move(*job_);
    job_.reset();
    body_.clear();
    load_.answered(job, 0, {}, body_);
  } else {
    load_.forget(*this);
  }
  connect();
}

std::optional<tcp::endpoint> board_endpoint(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find('/'));
  const std::size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = url.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = number<std::uint16_t>(url.substr(colon + 1));
  if (!port || host.empty()) return std::nullopt;
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code error;
  const auto found = resolver.resolve(host, std::to_string(*port), error);
  if (error || found.empty()) return std::nullopt;
  return found.begin()->endpoint();
}

Settings parse_arguments(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: tarnwick-capacity-load BOARD_URL STEPS STEP_SECONDS STREAMS BOARD_PID\n");
    std::exit(2);
  }
  Settings settings;
  const auto board = board_endpoint(argv[1]);
  if (!board) fail(std::string("not a board address: ") + argv[1]);
  settings.board = *board;
  std::string_view steps = argv[2];
  while (!steps.empty()) {
    const std::size_t comma = std::min(steps.find(','), steps.size());
    const auto count = number<std::size_t>(steps.substr(0, comma));
    if (!count || *count == 0) fail(std::string("not a list of member counts: ") + argv[2]);
    settings.steps.push_back(*count);
    steps.remove_prefix(std::min(comma + 1, steps.size()));
  }
  if (settings.steps.empty()) fail("no member counts");
  char* end = nullptr;
  const double seconds = std::strtod(argv[3], &end);
  if (*end != '\0' || !(seconds > 0) || seconds > 86400) {
    fail(std::string("not a number of seconds: ") + argv[3]);
  }
  settings.step =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  const auto streams = number<std::size_t>(argv[4]);
  if (!streams) fail(std::string("not a number of streams: ") + argv[4]);
  settings.streams = *streams;
  if (!number<unsigned>(argv[5])) fail(std::string("not a process id: ") + argv[5]);
  settings.board_pid = argv[5];
  board_cpu_seconds(settings.board_pid);
  if (const char* change = std::getenv("BENCH_CHANGE"); change && *change) {
    settings.change = std::strtod(change, &end);
    if (*end != '\0' || !(settings.change >= 0 && settings.change <= 1)) {
      fail(std::string("BENCH_CHANGE is not a fraction: ") + change);
    }
  }
  if (const char* cycles = std::getenv("BENCH_WARMUP"); cycles && *cycles) {
    const auto parsed = number<unsigned>(cycles);
    if (!parsed || *parsed == 0)
      fail(std::string("BENCH_WARMUP is not a number of cycles: ") + cycles);
    settings.warm_up_cycles = *parsed;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse_arguments(argc, argv);
  // The pool and the streams take a descriptor each.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  asio::io_context io{1};
  Load load(io, std::move(settings));
  load.start();
  io.run();
  return 0;
}
