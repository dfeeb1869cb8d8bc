#pragma once

#include <string>
#include <utility>
#include <variant>

#include "result.h"

namespace tarnwick::board {

// What went wrong, in terms a caller can act on; the HTTP layer maps each kind to a status.
enum class Fault {
  bad_request,
  unauthorized,
  forbidden,
  not_found,
  too_large,
  too_many_requests,
  internal,
};

struct Failure {
  Fault fault = Fault::internal;
  std::string message;
  int retry_after_s = 0;  // only for too_many_requests
};

// A value or a Failure; errors never cross module boundaries as exceptions.
template <typename T>
using Outcome = Result<T, Failure>;

using Done = Outcome<std::monostate>;
inline Done done() {
  return std::monostate{};
}

inline Failure fail(Fault fault, std::string message) {
  return {fault, std::move(message), 0};
}

}  // namespace tarnwick::board
