#pragma once

namespace tarnwick::board {

// tarnwick-board migrate-db --from PATH_OR_URI --to PATH_OR_URI: copies a whole board into an
// empty store. Answers the exit status.
int run_migrate_db(int argc, const char* const* argv);

}  // namespace tarnwick::board
