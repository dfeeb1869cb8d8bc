/*
 * Turns the typed messages of both directions into JSON objects and back. Encoding visits the
 * variant with Encoder, which writes the marking key and the members. Decoding walks the
 * direction's table, and the first entry whose key is present reads the object, so a key must be
 * spelled the same in Encoder and in its table.
 */
#include "window-protocol.h"

#include <utility>

namespace tarnwick::window_protocol {
namespace {

using Json = nlohmann::json;

// The type is checked before get(), which would otherwise convert a float: 3.0 gives std::nullopt
// here, not 3.
std::optional<std::int64_t> integer(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

std::optional<std::string> text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// One entry per message a side receives: the member that marks it, and how it is read.
template <typename Message>
struct Entry {
  const char* key;
  std::optional<Message> (*read)(const Json& object, const char* key);
};

// Without an integer id and a string name the call is refused, but missing or non-string args
// become "{}".
std::optional<ToProgram> read_call(const Json& object, const char* key) {
  const auto id = integer(object, key);
  const auto name = text(object, "name");
  if (!id || !name) return std::nullopt;
  return Call{*id, *name, text(object, "args").value_or("{}")};
}

// A message that carries a count and nothing else.
template <typename Message, typename Direction>
std::optional<Direction> read_count(const Json& object, const char* key) {
  const auto count = integer(object, key);
  if (!count) return std::nullopt;
  return Message{*count};
}

// A message that carries nothing but its key.
template <typename Message, typename Direction>
std::optional<Direction> read_bare(const Json&, const char*) {
  return Message{};
}

// Only a missing id drops the message. Parsing runs with exceptions off, so bad text comes back as
// a discarded value and falls through to the error: {"reply":7,"result":"{"} becomes Answer 7 with
// "no answer".
std::optional<ToWindow> read_answer(const Json& object, const char* key) {
  const auto id = integer(object, key);
  if (!id) return std::nullopt;
  if (const auto result = text(object, "result")) {
    CommandResult value = CommandResult::parse(*result, nullptr, false);
    if (!value.is_discarded()) return Answer{*id, std::move(value)};
  }
  return Answer{*id, Error{text(object, "error").value_or("no answer")}};
}

constexpr Entry<ToProgram> kToProgram[] = {
    {"call", read_call},
    {"idle", read_count<Idle, ToProgram>},
    {"quit", read_bare<Quit, ToProgram>},
};

constexpr Entry<ToWindow> kToWindow[] = {
    {"reply", read_answer},
    {"present", read_count<Present, ToWindow>},
    {"exit", read_bare<Exit, ToWindow>},
};

// The first key found settles the kind, even if its reader then fails: {"call":"x","idle":2} gives
// std::nullopt, not an Idle.
template <typename Message, std::size_t N>
std::optional<Message> decode(const Entry<Message> (&table)[N], const Json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const Entry<Message>& entry : table) {
    if (object.contains(entry.key)) return entry.read(object, entry.key);
  }
  return std::nullopt;
}

struct Encoder {
  Json operator()(const Call& m) const {
    return {{"call", m.id}, {"name", m.name}, {"args", m.args_json}};
  }
  Json operator()(const Idle& m) const { return {{"idle", m.count}}; }
  Json operator()(const Quit&) const { return {{"quit", true}}; }
  // The result's JSON is sent as text inside a string, which read_answer parses again.
  Json operator()(const Answer& m) const {
    if (m.result.ok()) return {{"reply", m.id}, {"result", m.result.value().dump()}};
    return {{"reply", m.id}, {"error", m.result.error()}};
  }
  Json operator()(const Present& m) const { return {{"present", m.count}}; }
  Json operator()(const Exit&) const { return {{"exit", true}}; }
};

}  // namespace

nlohmann::json encode(const ToProgram& message) {
  return std::visit(Encoder{}, message);
}

nlohmann::json encode(const ToWindow& message) {
  return std::visit(Encoder{}, message);
}

std::optional<ToProgram> decode_to_program(const nlohmann::json& object) {
  return decode(kToProgram, object);
}

std::optional<ToWindow> decode_to_window(const nlohmann::json& object) {
  return decode(kToWindow, object);
}

}  // namespace tarnwick::window_protocol
