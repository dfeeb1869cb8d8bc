#pragma once

#include <optional>
#include <string>

#include "options.h"

namespace tarnwick::board {

// The warning printed at start when the board listens beyond this computer in plain HTTP and
// not behind a proxy (no --trust-forwarded-for): tokens would cross the network in the clear.
std::optional<std::string> plain_http_warning(const Options& options);

}  // namespace tarnwick::board
