// The settings file reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"

// Whatever parses is also written back as text, so the writer meets the values the parser accepts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tarnwick::parse_config(text);
  if (config) (void)tarnwick::config_file_text(config.value());
  return 0;
}
