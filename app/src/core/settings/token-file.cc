/*
 * Keeps the token as the first line of a private file. Reading opens the file once, runs its
 * checks on that descriptor and collects the first failure in one string, so that a single close
 * serves every outcome. Writing goes through replace_file and adds the line break that reading
 * cuts off again.
 */
#include "token-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "file-replace.h"
#include "text.h"

namespace tarnwick {
namespace {

// Far above any token; a larger file is not a token file.
constexpr off_t kMaxTokenFileSize = 4096;

std::string os_error(int err) {
  return std::system_category().message(err);
}

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask leaves at most four octal digits, so the text fits; 0100644 gives "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Result<std::string> read_token_file(const std::string& path) {
  const std::string name = "token file " + path;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error{"cannot read " + name + ": " + os_error(errno)};
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = "cannot read " + name + ": " + os_error(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = name + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    problem = name + " belongs to another user (uid " + std::to_string(st.st_uid) +
              "); it must be yours, with mode 0600";
  } else if ((st.st_mode & 077) != 0) {
    problem = name + " may be read or changed by others (mode " + octal_mode(st.st_mode) +
              "); it must be mode 0600: chmod 600 " + path;
  } else if (st.st_size > kMaxTokenFileSize) {
    problem = name + " is too large to hold a token";
  }
  std::string text;
  if (problem.empty()) {
    text.resize(static_cast<size_t>(kMaxTokenFileSize) + 1);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      // A signal interrupted the read before any data came, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = "cannot read " + name + ": " + os_error(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!problem.empty()) return Error{problem};
  // Without a line break find() gives npos and substr() takes the whole text; "abc\nnote" yields
  // "abc".
  const std::string token(trim(std::string_view(text).substr(0, text.find('\n'))));
  if (token.empty()) return Error{name + " is empty"};
  return token;
}

Status write_token_file(const std::string& path, const std::string& token) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const int err = replace_file(target, token + "\n", ".token.XXXXXX", NewFileMode::kPrivate);
  if (err != 0) return Error{"cannot write token file " + path + ": " + os_error(err)};
  return ok_status();
}

Status remove_token_file(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error{"cannot remove token file " + path + ": " + os_error(errno)};
  return ok_status();
}

}  // namespace tarnwick
