#pragma once

#include <string>

#include "result.h"

namespace tarnwick {

// The token kept in a file, for machines without a Secret Service. The file holds the token on
// its first line. It is read only when it is a regular file owned by this user that no one
// else may read or write (mode 0600 or 0400); the error says what to fix.
Result<std::string> read_token_file(const std::string& path);

// Replaces the file atomically with a new one of mode 0600 holding `token`.
Status write_token_file(const std::string& path, const std::string& token);

// Removes the file; a missing file counts as success.
Status remove_token_file(const std::string& path);

}  // namespace tarnwick
