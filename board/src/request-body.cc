#include "request-body.h"

#include "json-keys.h"

namespace tarnwick::board {
namespace {

using nlohmann::json;

constexpr const char* kNotAnObject = "The request body must be a JSON object";

// Builds nothing; only finds the first repeated key.
class DuplicateKeys : public nlohmann::json_sax<json> {
 public:
  const std::string& repeated() const { return repeated_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.open_object();
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.open_array();
    return true;
  }
  bool end_object() override {
    keys_.close();
    return true;
  }
  bool end_array() override {
    keys_.close();
    return true;
  }
  bool key(string_t& name) override {
    if (keys_.add(name)) return true;
    repeated_ = name;
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  KeyTracker keys_;
  std::string repeated_;
};

}  // namespace

Outcome<json> read_body_object(std::string_view body, bool empty_ok) {
  if (body.empty() && empty_ok) return json::object();
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(Fault::bad_request, kNotAnObject);
  DuplicateKeys events;
  if (!json::sax_parse(body, &events) && !events.repeated().empty()) {
    const std::string& key = events.repeated();
    return fail(Fault::bad_request, key.size() <= 64 ? "The request body repeats the key " + key
                                                     : "The request body repeats a key");
  }
  return value;
}

}  // namespace tarnwick::board
