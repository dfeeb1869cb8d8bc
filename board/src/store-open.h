#pragma once

#include <memory>
#include <string>

#include "outcome.h"
#include "store.h"

namespace tarnwick::board {

// Opens the store `db` names: a postgresql:// URI or a libpq key=value string, or else a
// SQLite file path. A failure's message never holds the password. A non-empty `password` is
// PostgreSQL's and takes precedence over one in `db` or libpq's environment.
Outcome<std::unique_ptr<Store>> open_store(const std::string& db, const std::string& password = {});

// A warning about how `db` is given, or empty; it never repeats a secret. `flag`, when given,
// is the program's own way to take a password from a file.
std::string db_warning(const std::string& db, const std::string& flag = {});

}  // namespace tarnwick::board
