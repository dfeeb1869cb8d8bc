#pragma once

#include <string>

#include "outcome.h"

namespace tarnwick::board {

// Copies the SQLite database at `db_path` to `to_path` with SQLite's online backup, so a board
// that is serving (and writing) the database keeps running. The copy is written beside
// `to_path` and renamed into place once complete: `to_path` is either the old file or a whole,
// consistent copy, with mode 0600 (less what the umask takes). A target that is not a regular
// file or a new name, or that is or could be one of the database's own files, is refused.
Done backup_database(const std::string& db_path, const std::string& to_path);

// Copies the board database at `db_path` into the existing, empty file `temp_path` with
// SQLite's online backup, in one read transaction; refuses a file that is not a board database.
Done copy_sqlite(const std::string& db_path, const std::string& temp_path);

// Syncs a folder, so that a rename into it survives a crash.
void sync_folder(const std::string& folder);

// `tarnwick-board backup --db PATH --to FILE`; `argv[0]` is "backup". Returns the exit status.
int run_backup_command(int argc, const char* const* argv);

}  // namespace tarnwick::board
