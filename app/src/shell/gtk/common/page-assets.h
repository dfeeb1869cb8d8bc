#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page-response.h"

namespace tarnwick {

// Where the compiled-in resources live (GResource paths).
inline constexpr const char* kResourcePrefix = "/com/quillfen/tarnwick";

// Makes the compiled-in resources (page files, bridge script, window icon) available.
// Safe to call more than once.
void register_resources();

// The bytes of a compiled-in resource below kResourcePrefix, e.g. "/page/main.js".
std::optional<std::string> resource_text(std::string_view relative_path);

// The two page files compiled into the program: "/index.html" and "/main.js". Nothing else.
std::optional<PageAsset> embedded_page_asset(std::string_view path);

}  // namespace tarnwick
