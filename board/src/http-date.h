#pragma once

#include <ctime>
#include <string>

namespace tarnwick::board {

// `when` as HTTP writes dates (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT", whatever
// the locale.
std::string http_date(std::time_t when);

// The Date header's value for an answer sent now; formatted once a second per thread.
const std::string& http_date_now();

}  // namespace tarnwick::board
