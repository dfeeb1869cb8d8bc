#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "outcome.h"
#include "service.h"

namespace tarnwick::board {

struct ServerLimits {
  std::chrono::milliseconds idle_timeout{60'000};  // keep-alive wait for the next request
  std::chrono::milliseconds header_timeout{
      10'000};  // from a request's first byte to its header's end
  std::chrono::milliseconds body_timeout{30'000};  // reading the body; also writing the answer
  std::uint64_t max_body = 4 * 1024 * 1024;
  // Bytes of answers being written at once, over all connections; past it a new large answer
  // gets 503, so that many slow readers of a big board cannot grow the process without bound.
  std::uint64_t max_answer_bytes = 64 * 1024 * 1024;
  // Between two writes on an event stream, so that proxies do not close it as idle.
  std::chrono::milliseconds heartbeat{15'000};
  // Event streams held at once, in all (0: a share of the descriptor limit) and per project;
  // past either a new one gets 503, so ordinary requests always find descriptors.
  std::size_t max_streams = 0;
  std::size_t max_project_streams = 200;
};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8787";
  std::string db_path = "tarnwick-board.db";  // or a postgresql:// URI
  std::string db_password_file;
  // Filled from db_password_file or the systemd credential before the store opens; never a flag.
  std::string db_password;
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> allowed_origins = {"tarnwick://localhost"};
  bool trust_forwarded_for = false;
  unsigned forwarded_hops = 1;  // trusted proxies in front, each appending to X-Forwarded-For
  bool push = true;             // GET /events, listed as "push" in /healthz's features
  unsigned threads = 0;         // 0: one per core
  std::chrono::milliseconds shutdown_grace{10'000};
  ServerLimits limits;
  Policy policy;
};

struct Parsed {
  Options options;
  bool help = false;
  bool version = false;
};

// Reads the command line; a failure's message says which argument was wrong.
Outcome<Parsed> parse_options(int argc, const char* const* argv);

// Every flag with its default.
std::string help_text();

}  // namespace tarnwick::board
