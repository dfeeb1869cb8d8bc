// A request as the board reads it off a connection: Beast's parser with the server's limits,
// then the router on a real store in memory. No input may produce a 5xx answer. "@T" in the
// input stands for a project owner's token, so that the calls behind it are reached too.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "clock.h"
#include "routes.h"
#include "service.h"
#include "store-sqlite.h"

namespace {

using namespace tarnwick::board;
namespace http = boost::beast::http;

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return 1'750'000'000'000; }
};

struct Board {
  Board() {
    auto opened = SqliteStore::open(":memory:");
    if (!opened) std::abort();
    store = std::move(opened).value();
    Policy policy;
    policy.projects_per_address = 0;
    policy.join_failures_per_address = 0;
    policy.join_failures_total = 0;
    service = std::make_unique<Service>(*store, clock, policy);
    router = std::make_unique<Router>(*service, RouterOptions{{"tarnwick://localhost"}, true});
    auto project = service->create_project("127.0.0.1", "github.com/q/r", "ana");
    if (!project) std::abort();
    token = project.value().token;
  }
  FixedClock clock;
  std::unique_ptr<SqliteStore> store;
  std::unique_ptr<Service> service;
  std::unique_ptr<Router> router;
  std::string token;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Board board;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = bytes.find("@T"); at != std::string::npos; at = bytes.find("@T", at)) {
    bytes.replace(at, 2, board.token);
    at += board.token.size();
  }
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  boost::asio::const_buffer rest(bytes.data(), bytes.size());
  while (rest.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(rest, ec);
    rest += used;
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  Response response = board.router->handle(parser.get(), "192.0.2.1");
  if (response.result_int() >= 500) std::abort();
  return 0;
}
