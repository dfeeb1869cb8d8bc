#pragma once

#include <string>
#include <string_view>

#include "outcome.h"

namespace tarnwick::board {

// 32 random bytes as unpadded base64url: a bearer token as handed to a client.
Outcome<std::string> new_token();

// 8 characters from A-Z and 0-9, drawn without bias.
Outcome<std::string> new_invite_code();

// An opaque random identifier (lower-case hex), used for member and project ids.
Outcome<std::string> new_public_id();

// The raw 32-byte SHA-256 digest; what the store keeps instead of a token or an invite code.
std::string sha256(std::string_view data);

std::string to_hex(std::string_view bytes);

}  // namespace tarnwick::board
