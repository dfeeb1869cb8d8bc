#pragma once

#include <string>

#include "outcome.h"

namespace tarnwick::board {

// The PostgreSQL password, from `file` when given, else from the systemd credential
// "db-password" in `credentials_dir` ($CREDENTIALS_DIRECTORY; null or empty when systemd handed
// none). Empty when neither holds one: libpq then looks at PGPASSWORD and ~/.pgpass itself.
// A file that other users may read is refused, so that a password never sits world-readable.
Outcome<std::string> read_db_password(const std::string& file, const char* credentials_dir);

}  // namespace tarnwick::board
