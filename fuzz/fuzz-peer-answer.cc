// The peer answer as the app reads it, down to the title it shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "board-client.h"
#include "title.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const nlohmann::json peers = tarnwick::read_peers(body);
  const std::vector<std::string> files = {"a.c", "src/main.cc", ""};
  (void)tarnwick::compute_title(files, peers);
  return 0;
}
