/*
 * Turns an HTTP request into the board's answer. handle() wraps dispatch(), which settles the
 * method and the client's address, then looks the path up in a fixed route table and after that
 * among the embedded web files. Handlers that need a caller run inside with_caller(), which
 * authenticates the bearer token first; they then call the service and write its result as JSON,
 * while its failures go through failure_answer(). Peer and board answers are assembled as text so
 * that large stored lists can be shared instead of copied. Handlers are const and get their
 * per-request state in a Context.
 */
#include "routes.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/range/iterator_range.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "board-version.h"
#include "crypto.h"
#include "embedded-files.h"
#include "json-text.h"
#include "report-reader.h"
#include "request-body.h"
#include "request-parts.h"

namespace tarnwick::board {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// What is not listed is blocked: scripts, styles and connections come from the board's own origin,
// images also from data: URLs, and no page may frame this one. An inline script or style added to
// an asset, or a file from another host, will not load until the policy allows it.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Maps the service's kinds of failure to HTTP. The internal case leaves the switch and shares the
// 500 at the end, as would a value without a case.
http::status status_of(Fault fault) {
  switch (fault) {
    case Fault::bad_request:
      return http::status::bad_request;
    case Fault::unauthorized:
      return http::status::unauthorized;
    case Fault::forbidden:
      return http::status::forbidden;
    case Fault::not_found:
      return http::status::not_found;
    case Fault::too_large:
      return http::status::payload_too_large;
    case Fault::too_many_requests:
      return http::status::too_many_requests;
    case Fault::unavailable:
      return http::status::service_unavailable;
    case Fault::internal:
      break;
  }
  return http::status::internal_server_error;
}

// The common start of answers with a ready body. The version and keep-alive choice follow the
// request, and prepare_payload() comes after the body is set because it derives Content-Length
// from it.
Response make_response(const Request& request, http::status status, std::string body,
                       std::string_view content_type) {
  Response response{status, request.version()};
  response.set(http::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// Headers of a JSON answer whose body is already written, as make_response() and json_answer()
// set them.
Response finish_json(const Request& request, Response response) {
  response.set(http::field::content_type, "application/json");
  response.keep_alive(request.keep_alive());
  // Fixes Content-Length from the finished body, so nothing may be appended after this call.
  response.prepare_payload();
  response.set(http::field::cache_control, "no-store");
  return response;
}

Response json_answer(const Request& request, const json& value,
                     http::status status = http::status::ok) {
  Response response = make_response(request, status, value.dump(), "application/json");
  response.set(http::field::cache_control, "no-store");
  return response;
}

// {"ok":true}, for calls whose answer carries nothing else.
Response ok_answer(const Request& request) {
  Response response = make_response(request, http::status::ok, "{\"ok\":true}", "application/json");
  response.set(http::field::cache_control, "no-store");
  return response;
}

Response error_answer(const Request& request, http::status status, std::string_view message) {
  return json_answer(request, json{{"error", message}}, status);
}

// Internal and unavailable faults are logged with their cause and answered with a fixed text. The
// others send their own message to the client, so a message given to one of those must be fit to
// be shown.
Response failure_answer(const Request& request, const Failure& failure) {
  if (failure.fault == Fault::internal) {
    // The cause stays in the log; the client learns only that it was not its fault.
    std::fprintf(stderr, "error: %s\n", failure.message.c_str());
    return error_answer(request, http::status::internal_server_error, "Internal server error");
  }
  if (failure.fault == Fault::unavailable) {
    std::fprintf(stderr, "error: %s\n", failure.message.c_str());
    Response response = error_answer(request, http::status::service_unavailable,
                                     "The board's database is unavailable; try again shortly");
    response.set(http::field::retry_after, "1");
    return response;
  }
  Response response = error_answer(request, status_of(failure.fault), failure.message);
  if (failure.fault == Fault::too_many_requests) {
    // Raised to at least 1, since a wait of 0 seconds would ask the client to retry at once.
    response.set(http::field::retry_after, std::to_string(std::max(1, failure.retry_after_s)));
  }
  return response;
}

Outcome<json> body_object(const Request& request, bool empty_ok) {
  return read_body_object(request.body(), empty_ok);
}

// application/json, with or without parameters such as a charset.
bool is_json_type(std::string_view value) {
  // Without ";" find() gives npos and the whole value stays. "Application/JSON ; charset=utf-8"
  // becomes "Application/JSON", which matches since case is ignored.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return boost::beast::iequals(value, "application/json");
}

// A string member; absent counts as "" unless `required`.
Outcome<std::string> string_member(const json& object, const char* key, bool required) {
  auto it = object.find(key);
  // A JSON null counts as absent. An empty string counts as present, even where the member is
  // required, and goes on to the service.
  if (it == object.end() || it->is_null()) {
    if (required) return fail(Fault::bad_request, std::string(key) + " is required");
    return std::string();
  }
  if (!it->is_string()) return fail(Fault::bad_request, std::string(key) + " must be a string");
  return it->get<std::string>();
}

const char* role_name(Role role) {
  return role == Role::owner ? "owner" : "member";
}

// Judged by the name's ending, case included. page() sends nosniff, so a browser refuses a script
// or style sheet whose ending is not listed here and which goes out as application/octet-stream.
std::string_view content_type_of(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Looks an asset up by exact name: "/app.js" looks for "app.js". The path must start with "/", as
// dispatch() has checked, or substr(1) would drop a real character, or throw on an empty path.
const EmbeddedFile* find_asset(std::string_view path) {
  std::string_view name = path == "/" ? "index.html" : path.substr(1);
  for (const EmbeddedFile& file : web_assets()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// `,"lines":{…}`, `,"reference":"…"` and `,"unpushed":[…]`, each when the report carried it:
// optional members that old apps skip.
void append_optional(AnswerText& body, const Presence& report) {
  // An empty string marks a member the report did not carry. share() gets the report along with
  // the text because a large list is written from the report itself, after the handler has
  // returned.
  if (!report->lines_json.empty()) {
    body.text() += ",\"lines\":";
    body.share(report->lines_json, report);
  }
  if (!report->reference.empty()) {
    body.text() += ",\"reference\":";
    append_json_string(body.text(), report->reference);
  }
  if (!report->unpushed_json.empty()) {
    body.text() += ",\"unpushed\":";
    body.share(report->unpushed_json, report);
  }
}

// How much append_optional() copies into an answer's own text, for reserving it.
std::size_t optional_size(const Report& report) {
  std::size_t size = report.reference.size();
  for (const std::string* shared : {&report.lines_json, &report.unpushed_json}) {
    if (shared->size() < AnswerText::kShareFrom) size += shared->size();
  }
  return size;
}

// What an Allow header lists for a route of `method`: HEAD goes wherever GET does.
std::string_view allowed_methods(http::verb method) {
  return method == http::verb::get ? "GET, HEAD" : http::to_string(method);
}

// The answer to a HEAD request: the GET answer's headers, Content-Length included, and no body.
Response without_body(Response response) {
  // prepare_payload() is not called again, as it would recompute Content-Length from the empty
  // body.
  response.body() = std::string();
  return response;
}

// Authenticates the request's bearer token, then runs `then` with the caller.
template <typename Then>
Response with_caller(const Service& service, const Request& request, Then then) {
  // A missing header reads as an empty value and gives an empty token, which goes to
  // authenticate() like any other. A failure ends the request here, so `then` runs with an
  // authenticated caller or not at all.
  auto caller = service.authenticate(bearer_token(request[http::field::authorization]));
  if (!caller) return failure_answer(request, caller.failure());
  return then(caller.value());
}

}  // namespace

Router::Router(Service& service, RouterOptions options)
    : service_(service), options_(std::move(options)) {}

// Built once, on first use, and shared by all routers. dispatch() stops at the first entry with
// the request's path, so a path can have one method here; a second entry for it would not be
// reached. HEAD needs no entry, since it runs the GET handler.
const std::vector<Router::Route>& Router::routes() {
  static const std::vector<Route> table = {
      {"/projects", http::verb::post, &Router::create_project},
      {"/join", http::verb::post, &Router::join},
      {"/members", http::verb::get, &Router::members},
      {"/revoke", http::verb::post, &Router::revoke},
      {"/invites", http::verb::post, &Router::invites},
      {"/viewtoken", http::verb::post, &Router::view_token},
      {"/rotate", http::verb::post, &Router::rotate},
      {"/report", http::verb::post, &Router::report},
      {"/tarnwick", http::verb::get, &Router::peers},
      {"/board", http::verb::get, &Router::board},
      {"/healthz", http::verb::get, &Router::health},
      {"/readyz", http::verb::get, &Router::readiness},
      {"/history", http::verb::get, &Router::history},
      {"/events", http::verb::get, &Router::events},
  };
  return table;
}

// The returned names outlive the local table because they view string literals. "push" depends on
// the same option that events() checks, so the list and the route switch together.
std::vector<std::string_view> Router::features() const {
  struct Feature {
    std::string_view name;
    bool offered;
  };
  const Feature table[] = {
      {"lines", true},          // reports may carry "lines"; peer and board answers pass it on
      {"push", options_.push},  // GET /events
      {"unpushed", true},  // reports may carry "reference" and "unpushed"; answers pass them on
  };
  std::vector<std::string_view> list;
  for (const Feature& feature : table) {
    if (feature.offered) list.push_back(feature.name);
  }
  return list;
}

// The last stop for exceptions: one thrown by a handler, such as by dump() on text that is not
// valid UTF-8, becomes a logged 500 and does not reach the connection. The body of a HEAD answer
// is dropped here, after dispatch, so error answers lose theirs too.
Response Router::handle(const Request& request, std::string_view peer_address,
                        std::optional<StreamHolder>* stream) const {
  Response response;
  try {
    response = dispatch(request, peer_address, stream);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    response = error_answer(request, http::status::internal_server_error, "Internal server error");
  }
  if (request.method() == http::verb::head) return without_body(std::move(response));
  return response;
}

Response Router::dispatch(const Request& request, std::string_view peer_address,
                          std::optional<StreamHolder>* stream) const {
  // Only origin-form targets ("/path?query") name anything here.
  if (!request.target().starts_with('/')) {
    return error_answer(request, http::status::bad_request, "Malformed request target");
  }
  const std::string_view path = target_path(request.target());
  // Answered before the route lookup, so a preflight gets the same answer for any path, known or
  // not.
  if (request.method() == http::verb::options) return preflight(request);
  // HEAD is answered as GET is (handle() drops the body).
  const http::verb method =
      request.method() == http::verb::head ? http::verb::get : request.method();

  // The direct peer's address stands unless proxies are trusted, since any client can send
  // X-Forwarded-For itself. A missing or empty header leaves it in place too.
  std::string client(peer_address);
  if (options_.trust_forwarded_for) {
    // A proxy may add its own line rather than extend the client's (HAProxy's forwardfor):
    // the lines read as one list, in order.
    std::string list;
    for (const auto& line : boost::make_iterator_range(request.equal_range("X-Forwarded-For"))) {
      // Lines "a" and "b, c" join to "a,b, c"; with two hops forwarded_client() then picks b.
      if (!list.empty()) list += ',';
      list += line.value();
    }
    std::string_view forwarded = forwarded_client(list, options_.forwarded_hops);
    if (!forwarded.empty()) client = forwarded;
  }
  const Context context{request, std::move(client), stream};

  for (const Route& route : routes()) {
    if (route.path != path) continue;
    Response response;
    // The method is checked before the content type, so a GET to a POST route gets 405 with an
    // Allow header, not 415.
    if (method != route.method) {
      response = error_answer(request, http::status::method_not_allowed, "Method not allowed");
      response.set(http::field::allow, allowed_methods(route.method));
    } else if (route.method == http::verb::post &&
               !is_json_type(request[http::field::content_type])) {
      // Refusing other types makes every cross-site write a non-simple request, so browsers
      // ask first with a preflight, which only the allowed origins pass.
      response = error_answer(request, http::status::unsupported_media_type,
                              "Content-Type must be application/json");
    } else {
      response = (this->*route.handler)(context);
    }
    // Runs for the 405 and 415 answers too: without these headers a page of an allowed origin
    // could not read why its request failed.
    add_cors(request, response);
    return response;
  }
  if (find_asset(path)) {
    if (method == http::verb::get) {
      return page(context);
    }
    Response response =
        error_answer(request, http::status::method_not_allowed, "Method not allowed");
    response.set(http::field::allow, allowed_methods(http::verb::get));
    return response;
  }
  return error_answer(request, http::status::not_found, "Not found");
}

bool Router::origin_allowed(std::string_view origin) const {
  // A request without an Origin header reads as an empty origin and must match nothing, even an
  // empty entry in the options. Origins are compared whole, so scheme, host and port must equal
  // the entry exactly.
  return !origin.empty() &&
         std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
             options_.allowed_origins.end();
}

// The API answers pages of the allowed origins only; no credentials mode, since tokens travel
// in the Authorization header and never in cookies.
void Router::add_cors(const Request& request, Response& response) const {
  // Set even when the origin is refused: the answer differs by origin, and a cache unaware of that
  // could hand one origin's answer to another.
  response.set(http::field::vary, "Origin");
  const std::string_view origin = request[http::field::origin];
  if (origin_allowed(origin)) response.set(http::field::access_control_allow_origin, origin);
}

// An origin that is not allowed also gets 204, just without the grants, and the browser then
// withholds the real request. make_response() sets a content type, which an answer without a body
// has no use for, so it is erased.
Response Router::preflight(const Request& request) const {
  Response response = make_response(request, http::status::no_content, "", "text/plain");
  response.erase(http::field::content_type);
  add_cors(request, response);
  if (origin_allowed(request[http::field::origin])) {
    response.set(http::field::access_control_allow_methods, "GET, POST");
    // Listed by name: a "*" would not cover authorization.
    response.set(http::field::access_control_allow_headers, "authorization, content-type");
    response.set(http::field::access_control_max_age, "600");
  }
  return response;
}

Response Router::page(const Context& context) const {
  // Not null: dispatch() calls page() after finding an asset for the same path.
  const EmbeddedFile* file = find_asset(target_path(context.request.target()));
  Response response = make_response(context.request, http::status::ok, std::string(file->content),
                                    content_type_of(file->name));
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  // Board links carry a view token in their query; no other site should see it.
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::cache_control, "no-cache");
  return response;
}

// For the app's "Board server" check, load balancers and service monitors: no token, no data.
Response Router::health(const Context& context) const {
  // Does not ask the service, so it can answer 200 while readiness() reports 503. features() tells
  // apps which optional report members and calls they can use.
  return json_answer(context.request,
                     {{"ok", true}, {"version", TARNWICK_VERSION}, {"features", features()}});
}

// Server-Sent Events: a "peers" event whenever the caller's peer answer changed, which the
// app follows with a peer query. The body is written by the connection itself.
Response Router::events(const Context& context) const {
  // HEAD answers GET's head and opens nothing.
  const bool head = context.request.method() == http::verb::head;
  // Without a place to hand the stream to, GET is refused but HEAD still works. With push off both
  // get 404, so the route looks absent.
  if ((!context.stream && !head) || !options_.push) {
    return error_answer(context.request, http::status::not_found, "Not found");
  }
  return with_caller(service_, context.request, [&](const Caller& caller) {
    if (caller.grant.kind != TokenKind::member) {
      return failure_answer(context.request,
                            fail(Fault::forbidden, "This token can only read the board"));
    }
    // Filling the holder tells the connection for which project, member and token to write events;
    // HEAD leaves it unset.
    if (!head) {
      *context.stream =
          StreamHolder{caller.grant.member.project_id, caller.grant.member.id, caller.token_hash};
    }
    // There is no prepare_payload() here: the stream's length is unknown, and a Content-Length of
    // 0 would end it at once.
    Response response{http::status::ok, context.request.version()};
    response.keep_alive(context.request.keep_alive());
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-store");
    // nginx passes the events on as they come instead of buffering them.
    response.set("X-Accel-Buffering", "no");
    return response;
  });
}

// For load balancers: 200 only while this server can do its work, else 503 with the reason.
Response Router::readiness(const Context& context) const {
  const auto not_ready = service_.not_ready();
  if (!not_ready) return json_answer(context.request, {{"ok", true}});
  std::fprintf(stderr, "not ready: %s\n", not_ready->cause.c_str());
  Response response = json_answer(context.request, {{"ok", false}, {"error", not_ready->reason}},
                                  http::status::service_unavailable);
  response.set(http::field::retry_after, "1");
  return response;
}

// Needs no token, since this call hands one out; the service gets the client's address instead.
// Each check returns before the next step, so the service is called with two strings that were
// both present in the body.
Response Router::create_project(const Context& context) const {
  const Request& request = context.request;
  auto body = body_object(request, false);
  if (!body) return failure_answer(request, body.failure());
  auto repo = string_member(body.value(), "repo", true);
  if (!repo) return failure_answer(request, repo.failure());
  auto user = string_member(body.value(), "user", true);
  if (!user) return failure_answer(request, user.failure());

  auto created = service_.create_project(context.client, repo.value(), user.value());
  if (!created) return failure_answer(request, created.failure());
  const CreatedProject& project = created.value();
  return json_answer(request,
                     {{"token", project.token}, {"repo", project.repo}, {"code", project.code}});
}

Response Router::join(const Context& context) const {
  const Request& request = context.request;
  auto body = body_object(request, false);
  if (!body) return failure_answer(request, body.failure());
  auto code = string_member(body.value(), "code", true);
  if (!code) return failure_answer(request, code.failure());
  auto user = string_member(body.value(), "user", true);
  if (!user) return failure_answer(request, user.failure());

  auto joined = service_.join(context.client, code.value(), user.value());
  if (!joined) return failure_answer(request, joined.failure());
  const Joined& member = joined.value();
  return json_answer(request,
                     {{"token", member.token}, {"user", member.user}, {"repo", member.repo}});
}

Response Router::members(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    auto list = service_.members(caller);
    if (!list) return failure_answer(context.request, list.failure());
    json members = json::array();
    for (const MemberView& member : list.value().members) {
      members.push_back({{"user", member.user},
                         {"role", role_name(member.role)},
                         {"me", member.me},
                         {"hash", member.public_id}});
    }
    return json_answer(context.request, {{"members", std::move(members)},
                                         {"youAreOwner", list.value().you_are_owner}});
  });
}

Response Router::revoke(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    // The body is read after authentication, so a request that fails it costs no JSON parsing.
    auto body = body_object(context.request, false);
    if (!body) return failure_answer(context.request, body.failure());
    auto hash = string_member(body.value(), "hash", true);
    if (!hash) return failure_answer(context.request, hash.failure());
    auto revoked = service_.revoke(caller, hash.value());
    if (!revoked) return failure_answer(context.request, revoked.failure());
    return ok_answer(context.request);
  });
}

Response Router::invites(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    // An empty body passes as {}. A body that is sent must still be a well-formed object, though
    // none of its members is used.
    auto body = body_object(context.request, true);
    if (!body) return failure_answer(context.request, body.failure());
    auto code = service_.new_invite(caller);
    if (!code) return failure_answer(context.request, code.failure());
    return json_answer(context.request, {{"code", code.value()}});
  });
}

// The body is not read, yet dispatch() still demands the application/json content type, as for
// each POST route. The same holds for rotate().
Response Router::view_token(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    auto token = service_.new_view_token(caller);
    if (!token) return failure_answer(context.request, token.failure());
    return json_answer(context.request, {{"token", token.value()}});
  });
}

Response Router::rotate(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    auto token = service_.rotate(caller);
    if (!token) return failure_answer(context.request, token.failure());
    return json_answer(context.request, {{"token", token.value()}});
  });
}

Response Router::report(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    const Request& request = context.request;
    // Most reports repeat the member's last one: those are known by their digest alone.
    std::string digest = sha256(request.body());
    // An unset result means the digest is not known and the body must be parsed. A set one settles
    // the request, as a failure or as success without parsing. The digest covers the raw bytes, so
    // the same report with other spacing takes the long way.
    if (auto repeated = service_.repeat_report(caller, digest)) {
      if (!*repeated) return failure_answer(request, repeated->failure());
      return ok_answer(request);
    }
    auto report = read_report(request.body());
    if (!report) return failure_answer(request, report.failure());
    auto recorded = service_.report(caller, std::move(report).value(), std::move(digest));
    if (!recorded) return failure_answer(request, recorded.failure());
    return ok_answer(request);
  });
}

Response Router::peers(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    const Request& request = context.request;
    auto repo = query_value(request.target(), "repo");
    // Absent, or with a malformed escape; "repo=" passes as an empty name and is left to the
    // service.
    if (!repo) return error_answer(request, http::status::bad_request, "repo is required");
    auto found = service_.peers(caller, *repo);
    if (!found) return failure_answer(request, found.failure());
    // Written by hand around each report's ready-made file list: this is the hottest answer.
    // Large lists are not copied but written from the report itself.
    std::size_t size = 16;
    for (const Presence& peer : found.value()) {
      // 120 covers an entry's fixed text: keys, braces and commas take 71 bytes, the quotes of
      // three strings 6 and a 13-digit time 13, 90 in all. Escaped characters can exceed the
      // estimate; the string then grows by itself.
      size += 120 + peer->name.size() + peer->branch.size() + optional_size(*peer);
      if (peer->files_json.size() < AnswerText::kShareFrom) size += peer->files_json.size();
    }
    Response response{http::status::ok, request.version()};
    // Appends to `text` and calls to share() must follow the order of the JSON, since each
    // continues the body where the last one ended.
    std::string& text = response.body().text();
    text.reserve(size);
    text += "{\"peers\":[";
    for (const Presence& peer : found.value()) {
      // Each entry ends in "}", so "[" is the last character just before the first entry, and no
      // comma is written there.
      if (text.back() != '[') text += ',';
      text += "{\"user\":";
      append_json_string(text, peer->name);
      text += ",\"branch\":";
      append_json_string(text, peer->branch);
      text += ",\"files\":";
      response.body().share(peer->files_json, peer);
      append_optional(response.body(), peer);
      text += ",\"seen\":";
      text += std::to_string(peer->seen_ms);
      text += '}';
    }
    text += "]}";
    return finish_json(request, std::move(response));
  });
}

Response Router::board(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    auto view = service_.board(caller);
    if (!view) return failure_answer(context.request, view.failure());
    // Written by hand around each report's ready-made file list, like the peer answer: a
    // board of large reports is then a few small pieces around lists it does not copy.
    const BoardView& board = view.value();
    std::size_t size = 64 + board.repo.size();
    for (const BoardMember& member : board.members) {
      size += 96 + member.user.size();
      if (!member.report) continue;
      size += member.report->branch.size();
      if (member.report->files_json.size() < AnswerText::kShareFrom) {
        size += member.report->files_json.size();
      }
      // 40 covers the keys of the optional members: 9 bytes for lines, 13 for reference and 12 for
      // unpushed, with 2 quotes, make 36.
      size += 40 + optional_size(*member.report);
    }
    Response response{http::status::ok, context.request.version()};
    std::string& text = response.body().text();
    text.reserve(size);
    text += "{\"members\":[";
    for (const BoardMember& member : board.members) {
      if (text.back() != '[') text += ',';
      text += "{\"active\":";
      text += member.active ? "true" : "false";
      text += ",\"branch\":";
      // A member without a report still gets an entry, with branch "", files [] and seen null;
      // seen is what tells it from a report that lists no files.
      append_json_string(text, member.report ? std::string_view(member.report->branch) : "");
      text += ",\"files\":";
      if (member.report) {
        response.body().share(member.report->files_json, member.report);
        append_optional(response.body(), member.report);
      } else {
        text += "[]";
      }
      text += ",\"seen\":";
      text += member.report ? std::to_string(member.report->seen_ms) : "null";
      text += ",\"user\":";
      append_json_string(text, member.user);
      text += '}';
    }
    text += "],\"now\":";
    text += std::to_string(board.now_ms);
    text += ",\"repo\":";
    append_json_string(text, board.repo);
    text += '}';
    return finish_json(context.request, std::move(response));
  });
}

Response Router::history(const Context& context) const {
  return with_caller(service_, context.request, [&](const Caller& caller) {
    const auto repo = query_value(context.request.target(), "repo");
    // The repo is optional here, unlike in peers(), and a null pointer stands for none. Otherwise
    // the pointer is to the local string, which lives through the call.
    auto view = service_.history(caller, repo ? &*repo : nullptr);
    if (!view) return failure_answer(context.request, view.failure());
    json episodes = json::array();
    for (const CollisionEpisode& episode : view.value().episodes) {
      episodes.push_back({{"path", episode.path},
                          {"members", episode.members},
                          {"first_seen", episode.first_seen_ms},
                          {"last_seen", episode.last_seen_ms}});
    }
    json files = json::array();
    for (const FileCount& file : view.value().files) {
      files.push_back({{"path", file.path}, {"episodes", file.episodes}});
    }
    return json_answer(context.request, {{"days", view.value().days},
                                         {"now", view.value().now_ms},
                                         {"episodes", std::move(episodes)},
                                         {"files", std::move(files)}});
  });
}

}  // namespace tarnwick::board
