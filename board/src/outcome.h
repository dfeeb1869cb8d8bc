#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarnwick::board {

// What went wrong, in terms a caller can act on; the HTTP layer maps each kind to a status.
enum class Fault {
  bad_request,
  unauthorized,
  forbidden,
  not_found,
  too_large,
  too_many_requests,
  // The database cannot be reached now; the same call may work in a moment.
  unavailable,
  internal,
};

struct Failure {
  Fault fault = Fault::internal;
  std::string message;
  int retry_after_s = 0;  // only for too_many_requests
};

// A value or a Failure; errors never cross module boundaries as exceptions.
template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Outcome(Failure failure) : v_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const Failure& failure() const { return std::get<Failure>(v_); }

 private:
  std::variant<T, Failure> v_;
};

using Done = Outcome<std::monostate>;
inline Done done() {
  return std::monostate{};
}

inline Failure fail(Fault fault, std::string message) {
  return {fault, std::move(message), 0};
}

}  // namespace tarnwick::board
