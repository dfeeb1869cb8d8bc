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

// The client's address in an X-Forwarded-For list (the header's lines joined with commas): the
// entry `hops` from the right, which the outermost of that many trusted proxies appended
// (1: the last entry, our own proxy's). Entries further left come from the client and can be
// forged. The first entry when the list is shorter; empty when it is empty.
std::string_view forwarded_client(std::string_view list, unsigned hops);

}  // namespace tarnwick::board
