#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer-body.h"
#include "event-hub.h"
#include "service.h"

namespace tarnwick::board {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<AnswerBody>;

struct RouterOptions {
  // Origins whose pages may call the API from a browser, e.g. "tarnwick://localhost".
  std::vector<std::string> allowed_origins;
  // Behind a reverse proxy: take the client's address from X-Forwarded-For, the entry
  // `forwarded_hops` from the right (the number of trusted proxies in front).
  bool trust_forwarded_for = false;
  unsigned forwarded_hops = 1;
  // Event streams offered: "push" among the features.
  bool push = true;
};

// HTTP only: paths and methods, bodies and JSON shapes, status codes and CORS. The rules are
// the Service's.
class Router {
 public:
  Router(Service& service, RouterOptions options);

  // Answers one request; never throws. `peer_address` is the connection's remote address. An
  // accepted GET /events answers only the stream's header and fills `stream` with its holder:
  // the connection then carries the events (without `stream`, /events is refused).
  Response handle(const Request& request, std::string_view peer_address,
                  std::optional<StreamHolder>* stream = nullptr) const;

  // What /healthz lists under "features": what this board offers beyond the first API.
  std::vector<std::string_view> features() const;

 private:
  struct Context {
    const Request& request;
    std::string client;
    std::optional<StreamHolder>* stream;
  };
  using Handler = Response (Router::*)(const Context&) const;
  struct Route {
    std::string_view path;
    boost::beast::http::verb method;
    Handler handler;
  };

  Response dispatch(const Request& request, std::string_view peer_address,
                    std::optional<StreamHolder>* stream) const;
  Response preflight(const Request& request) const;
  void add_cors(const Request& request, Response& response) const;
  bool origin_allowed(std::string_view origin) const;

  Response page(const Context& context) const;
  Response create_project(const Context& context) const;
  Response join(const Context& context) const;
  Response members(const Context& context) const;
  Response revoke(const Context& context) const;
  Response invites(const Context& context) const;
  Response view_token(const Context& context) const;
  Response rotate(const Context& context) const;
  Response report(const Context& context) const;
  Response peers(const Context& context) const;
  Response board(const Context& context) const;
  Response health(const Context& context) const;
  Response readiness(const Context& context) const;
  Response history(const Context& context) const;
  Response events(const Context& context) const;

  static const std::vector<Route>& routes();

  Service& service_;
  RouterOptions options_;
};

}  // namespace tarnwick::board
