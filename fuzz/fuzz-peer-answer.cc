// The peer answer as the app reads it, down to the grades and the title it shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "board-client.h"
#include "cycle-status.h"
#include "status-text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const nlohmann::json peers = tarnwick::read_peers(body);
  const tarnwick::LocalChanges mine{
      {"a.c", "src/main.cc", ""},
      {{"a.c", {std::string(40, '1'), {{0, 0, "ffffffffffffffff"}, {3, 2, "0123456789abcdef"}}}}}};
  const auto status = tarnwick::read_status(mine, peers);
  (void)tarnwick::overlap_menu_lines(status.overlaps);
  return 0;
}
