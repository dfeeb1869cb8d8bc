// The request target's path and query, and the header values the board reads by hand.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request-parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::board;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)target_path(text);
  (void)query_value(text, "repo");
  (void)query_value(text, "user");
  (void)tarnwick::percent_decode(text);
  (void)bearer_token(text);
  (void)forwarded_client(text, 1);
  (void)forwarded_client(text, size % 17);
  return 0;
}
