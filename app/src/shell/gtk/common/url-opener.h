#pragma once

#include <string>

namespace tarnwick {

// Hands an address to the user's default handler for it (the browser for web addresses).
// Whether anything opened is not reported.
void open_with_default_handler(const std::string& uri);

}  // namespace tarnwick
