#include "request-body.h"

#include "json-keys.h"

#include <optional>
#include <string>

namespace tarnwick::board {
namespace {

using nlohmann::json;

constexpr const char* kNotAnObject = "The request body must be a JSON object";

// Builds nothing; only finds the first repeated key.
class DuplicateKeys : public nlohmann::json_sax<json> {
 public:
  const std::string& repeated() const { return repeated_; }
  // What holds U+0000, which no store can keep: "" for a key of the body, else its member.
  const std::optional<std::string>& holds_nul() const { return holds_nul_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override { return keep(value); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.open_object();
    ++level_;
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.open_array();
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
  bool keep(const string_t& text) {
    if (text.find('\0') == string_t::npos) return true;
    holds_nul_ = level_ == 1 && text == member_ ? std::string() : member_;
    return false;
  }

  KeyTracker keys_;
  std::string repeated_;
  std::optional<std::string> holds_nul_;
  std::string member_;  // the body's member being read
  int level_ = 0;
};

}  // namespace

Outcome<json> read_body_object(std::string_view body, bool empty_ok) {
  if (body.empty() && empty_ok) return json::object();
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(Fault::bad_request, kNotAnObject);
  DuplicateKeys events;
  if (!json::sax_parse(body, &events)) {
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
  }
  return value;
}

}  // namespace tarnwick::board
