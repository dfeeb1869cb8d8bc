#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "percent-decode.h"

namespace tarnwick::board {

// The path of a request target, without its query.
std::string_view target_path(std::string_view target);

// The percent-decoded value of the first `name` parameter of the target's query; nullopt when
// absent or when an escape is malformed. "+" stays "+".
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// The token of an "Authorization: Bearer <token>" value; empty when there is none.
std::string_view bearer_token(std::string_view authorization);

// The last address of an X-Forwarded-For list: the one our own proxy appended. Entries further
// left come from the client and can be forged. Empty when the list is empty.
std::string_view last_forwarded_for(std::string_view header);

}  // namespace tarnwick::board
