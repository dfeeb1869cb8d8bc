#pragma once

#include <string>

#include "outcome.h"

namespace tarnwick::board {

// A whole-file advisory lock (flock) on a SQLite database file. SQLite's own locks are
// byte-range locks (fcntl), which flock neither takes nor touches. Every board holds a shared
// one while it has the file open, so that a program that must not work on a live database can
// tell that no board has it open.
class DbFileLock {
 public:
  DbFileLock() = default;
  ~DbFileLock();
  DbFileLock(DbFileLock&& other) noexcept;
  DbFileLock& operator=(DbFileLock&& other) noexcept;
  DbFileLock(const DbFileLock&) = delete;
  DbFileLock& operator=(const DbFileLock&) = delete;

  // A shared lock on an existing file; waits a few seconds for an exclusive holder to let go.
  // A file that cannot be opened gives no lock and no failure (SQLite says what is wrong).
  static Outcome<DbFileLock> shared(const std::string& path);

  // True when some process holds a lock on the file (a board has it open).
  static bool in_use(const std::string& path);

 private:
  explicit DbFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnwick::board
