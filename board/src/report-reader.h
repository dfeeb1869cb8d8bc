#pragma once

#include <string_view>

#include "outcome.h"
#include "store.h"

namespace tarnwick::board {

// Reads a report body ({"branch", "files", "repo", "user"}) straight into a Report, without
// building a JSON tree: reports are the most frequent request. All four members are required,
// each of its type; a missing or mistyped member, a repeated key, a repo, branch or path over
// its length limit, or a body that is not a JSON object is bad_request. Other members are
// ignored; "user" is checked but not kept (the server names its members).
Outcome<Report> read_report(std::string_view body);

}  // namespace tarnwick::board
