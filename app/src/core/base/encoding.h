#pragma once

// Base64 as the settings page's btoa and atob write and read it.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// The forgiving decode of atob: ASCII white space dropped, padding optional; std::nullopt for
// any other character or a length no encoding has.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tarnwick
