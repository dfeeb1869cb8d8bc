/*
 * Replaces a file by writing a temporary one and renaming it. The first failure is kept in `err`,
 * which makes the later steps drop out, except the close.
 */
#include "file-replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick {

int replace_file(const std::filesystem::path& target, std::string_view text,
                 const std::string& temp_name, NewFileMode mode) {
  // The same folder means the same file system, which rename needs.
  std::string temp = (target.parent_path() / temp_name).string();
  // mkstemp creates the file with mode 0600.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno;
  int err = 0;
  struct stat old_stat {};
  if (mode == NewFileMode::kAsBefore && ::stat(target.c_str(), &old_stat) == 0) {
    ::fchmod(fd, old_stat.st_mode & 07777);
  }
  size_t written = 0;
  while (err == 0 && written < text.size()) {
    // A write may take only part of the text; the loop goes on from there.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      written += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closes even after a failure, so the descriptor is not leaked, and keeps the earlier errno.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable; a failure here does not undo a complete write.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace tarnwick
