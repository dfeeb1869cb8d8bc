/*
 * Reads a password from a small private file and hands it back as one line of text, or as a
 * failure that names the file and the reason. The public function only picks the source: a path
 * given outright must work, while a credential that is not there counts as no password. Both
 * routes end in the same reader, which opens first and then judges the open descriptor, so the
 * file it checks is the file it reads.
 */
#include "db-password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnwick::board {
namespace {

// The limit counts a closing line break too: 4096 characters and a newline are refused. The read
// buffer is one byte larger, so a single full read can already show that a file is too long.
constexpr std::size_t kMostBytes = 4096;

// Drops the file type bits, so a regular file whose st_mode is 0100644 reads as 0644.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Outcome<std::string> read_private_file(const std::string& path) {
  // Without waiting on a pipe for a writer: only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return fail(Fault::bad_request,
                "cannot read the database password from " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  std::string text;
  std::string problem;
  // Each branch from here only sets problem, so that the descriptor is closed in one place before
  // any return.
  if (::fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "it is not a regular file (a pipe, device or folder)";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    problem = "other users may read it (mode " + mode_text(info.st_mode) +
              "); make it readable by its owner only: chmod 600 " + path;
  } else {
    char buffer[kMostBytes + 1];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMostBytes) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) problem = std::strerror(errno);
    if (text.size() > kMostBytes) problem = "it is larger than a password";
  }
  ::close(fd);
  if (!problem.empty()) {
    return fail(Fault::bad_request,
                "cannot use the database password file " + path + ": " + problem);
  }
  // Editors and "echo" end the file with a line break that is no part of the password.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    return fail(Fault::bad_request, "the database password file " + path + " is empty");
  }
  // The trailing breaks are gone by now, so a newline found here lies inside the text. A NUL would
  // cut the password short wherever it is passed on as a C string.
  if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos) {
    return fail(Fault::bad_request, "the database password file " + path +
                                        " holds more than one line; put only the password in it");
  }
  return text;
}

}  // namespace

Outcome<std::string> read_db_password(const std::string& file, const char* credentials_dir) {
  if (!file.empty()) return read_private_file(file);
  if (!credentials_dir || !*credentials_dir) return std::string();
  const std::string credential = std::string(credentials_dir) + "/db-password";
  if (::access(credential.c_str(), F_OK) != 0) return std::string();
  return read_private_file(credential);
}

}  // namespace tarnwick::board
