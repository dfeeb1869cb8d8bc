/*
 * Turns a failed database open into advice by probing the file system after the event. The checks
 * go from the path itself to its folder and then to the file's permissions, and the first that
 * matches supplies the text. The fault code of the incoming failure is kept either way; only the
 * message changes.
 */
#include "db-path.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tarnwick::board {

Failure explain_db_failure(const std::string& path, Failure failure) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file(path);
  fs::path folder = file.parent_path();
  // A bare name such as board.db has no parent path and lives in the current directory.
  if (folder.empty()) folder = ".";
  const std::string head = "cannot open the database " + path + ": ";
  auto explained = [&](const std::string& what) { return fail(failure.fault, head + what); };

  // The error_code overloads keep these probes from throwing; a probe that fails reads as false.
  if (fs::is_directory(file, ec)) {
    return explained("it is a folder; give --db the path of a file inside it, such as " +
                     (file / "board.db").string());
  }
  if (!fs::exists(folder, ec)) {
    return explained("the folder " + folder.string() + " does not exist; create it first");
  }
  if (!fs::is_directory(folder, ec)) {
    return explained(folder.string() + " is not a folder");
  }
  // SQLite writes its journal files beside the database, so the folder must be writable too.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return explained("the folder " + folder.string() +
                     " is not writable by this user; change its owner or permissions, or "
                     "choose another --db");
  }
  if (fs::exists(file, ec) && ::access(file.c_str(), R_OK | W_OK) != 0) {
    return explained(
        "the file is not readable and writable by this user; change its owner "
        "or permissions");
  }
  return failure;
}

}  // namespace tarnwick::board
