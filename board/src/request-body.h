#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "outcome.h"

namespace tarnwick::board {

// A request body as a JSON object; bad_request for anything else, including an object that
// repeats a key at any depth or holds U+0000 in a text or key (no store can keep one),
// naming the member. An empty body counts as {} where `empty_ok`.
Outcome<nlohmann::json> read_body_object(std::string_view body, bool empty_ok);

}  // namespace tarnwick::board
