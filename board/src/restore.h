#pragma once

#include <string>

#include "outcome.h"

namespace tarnwick::board {

// Puts the board database copied to `from_path` (by backup) in place of the SQLite database at
// `db_path`, which no running board may have open. The database's own -wal, -shm and -journal
// files go first: a -wal left beside the restored file would be replayed over it. The new file
// is mode 0600 and keeps the old one's owner (when run as root), so the service can open it.
Done restore_database(const std::string& from_path, const std::string& db_path);

// `tarnwick-board restore --from FILE --db PATH`; `argv[0]` is "restore". Returns the exit
// status.
int run_restore_command(int argc, const char* const* argv);

}  // namespace tarnwick::board
