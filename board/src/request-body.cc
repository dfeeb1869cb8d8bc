#include "request-body.h"

#include "json-keys.h"

#include <optional>
#include <string>

namespace tarnwick::board {
namespace {

using nlohmann::json;

constexpr const char* kNotAnObject = "The request body must be a JSON object";
// No call takes more than a few members; a body of more values is refused before a tree of it
// is built, so what a body costs stays a small multiple of its size.
constexpr std::size_t kMaxValues = 4096;
constexpr const char* kTooMany = "The request body holds more than 4096 values";

// Builds nothing; checks the body's shape before a tree of it is built: its depth and size,
// and the first repeated key.
class BodyCheck : public nlohmann::json_sax<json> {
 public:
  const std::string& repeated() const { return repeated_; }
  // What holds U+0000, which no store can keep: "" for a key of the body, else its member.
  const std::optional<std::string>& holds_nul() const { return holds_nul_; }
  // Why the body is too large a tree, if it is.
  const char* too_large() const { return too_large_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override { return value() && keep(text); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (!value()) return false;
    if (!keys_.open_object()) return refuse(kTooDeep);
    ++level_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value()) return false;
    if (!keys_.open_array()) return refuse(kTooDeep);
    ++level_;
    return true;
  }
  bool end_object() override {
    keys_.close();
    --level_;
    return true;
  }
  bool end_array() override {
    keys_.close();
    --level_;
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.add(name)) {
      repeated_ = name;
      return false;
    }
    if (level_ == 1) member_ = name;
    return keep(name);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() { return ++values_ <= kMaxValues || refuse(kTooMany); }
  bool refuse(const char* why) {
    too_large_ = why;
    return false;
  }

  bool keep(const string_t& text) {
    if (text.find('\0') == string_t::npos) return true;
    holds_nul_ = level_ == 1 && text == member_ ? std::string() : member_;
    return false;
  }

  KeyTracker keys_;
  std::string repeated_;
  std::optional<std::string> holds_nul_;
  std::string member_;  // the body's member being read
  const char* too_large_ = nullptr;
  std::size_t values_ = 0;
  int level_ = 0;
};

}  // namespace

Outcome<json> read_body_object(std::string_view body, bool empty_ok) {
  if (body.empty() && empty_ok) return json::object();
  BodyCheck events;
  if (!json::sax_parse(body, &events)) {
    if (const char* why = events.too_large()) return fail(Fault::bad_request, why);
    if (!events.repeated().empty()) {
      const std::string& key = events.repeated();
      return fail(Fault::bad_request, key.size() <= 64 ? "The request body repeats the key " + key
                                                       : "The request body repeats a key");
    }
    if (const auto& member = events.holds_nul()) {
      const std::string field = member->empty() || member->size() > 64
                                    ? std::string("A key of the request body")
                                    : *member;
      return fail(Fault::bad_request, field + " must not hold a NUL character (U+0000)");
    }
    return fail(Fault::bad_request, kNotAnObject);
  }
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(Fault::bad_request, kNotAnObject);
  return value;
}

}  // namespace tarnwick::board
