// The bodies of the board's calls other than /report (projects, join, revoke, invites), and
// the member name rules their names go through. The invite payload itself is decoded only by
// the page's script; what reaches the board of it is the /join body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request-body.h"
#include "text-rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::board;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto object = read_body_object(body, true);
  if (object) {
    for (const auto& [key, value] : object.value().items()) {
      if (value.is_string()) (void)member_name(value.get_ref<const std::string&>(), key);
    }
    (void)object.value().dump();
  }
  (void)member_name(body, "user");
  return 0;
}
