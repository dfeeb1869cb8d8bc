/*
 * Uses flock on the database file to tell whether some program has it open. A user holds the lock
 * from shared() for as long as the DbFileLock lives, and in_use() probes by trying for an
 * exclusive lock, which any shared holder blocks. Closing the descriptor releases the lock, so a
 * move leaves the source at -1.
 */
#include "db-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tarnwick::board {
namespace {

int open_for_lock(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

DbFileLock::~DbFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

DbFileLock::DbFileLock(DbFileLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

DbFileLock& DbFileLock::operator=(DbFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Outcome<DbFileLock> DbFileLock::shared(const std::string& path) {
  const int fd = open_for_lock(path);
  // A file that cannot be opened gives an empty lock, not a failure.
  if (fd < 0) return DbFileLock();
  DbFileLock lock(fd);
  // An exclusive holder only looks for a moment; anything longer is another program's.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Tried 100 times, 50 ms apart, so about five seconds in all before giving up.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return DbFileLock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(Fault::internal,
              "cannot open " + path + ": another program holds the file exclusively (flock)");
}

bool DbFileLock::in_use(const std::string& path) {
  const int fd = open_for_lock(path);
  if (fd < 0) return false;
  // errno is read only after flock has failed. Errors other than EWOULDBLOCK count as not in use.
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the lock, if it was had
  return busy;
}

}  // namespace tarnwick::board
