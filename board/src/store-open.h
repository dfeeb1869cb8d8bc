#pragma once

#include <memory>
#include <string>

#include "outcome.h"
#include "store.h"

namespace tarnwick::board {

// Opens the store `db` names: a postgresql:// URI or a libpq key=value string, or else a
// SQLite file path. A failure's message never holds the password.
Outcome<std::unique_ptr<Store>> open_store(const std::string& db);

// A warning about how `db` is given, or empty; it never repeats a secret.
std::string db_warning(const std::string& db);

}  // namespace tarnwick::board
