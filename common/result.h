#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

// An error text that crosses a module boundary instead of an exception.
struct Error {
  std::string message;
};

// A value or an error. E is Error, or any type with a `message` text that says more (the
// board's Failure adds what kind of fault it is).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const E& failure() const { return std::get<E>(v_); }
  const std::string& error() const { return failure().message; }

 private:
  std::variant<T, E> v_;
};

// Success or an error text.
using Status = Result<std::monostate>;
inline Status ok_status() {
  return std::monostate{};
}

}  // namespace tarnwick
