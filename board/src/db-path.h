#pragma once

#include <string>

#include "outcome.h"

namespace tarnwick::board {

// A database file that could not be opened, told in terms of what to do about it: the folder
// is missing or not writable, or the path names a folder or an unreadable file. Gives back
// `failure` when none of these is the cause.
Failure explain_db_failure(const std::string& path, Failure failure);

}  // namespace tarnwick::board
