/*
 * Makes a secret of 64 lowercase hex digits from 32 bytes of the kernel's random source.
 */
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "random-secret.h"

namespace tarnwick {

Result<std::string> random_secret() {
  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // A call may deliver fewer bytes than asked for, so each round continues after those already
    // filled.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{"cannot read random bytes for the page bridge"};
    filled += static_cast<size_t>(n);
  }
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    std::array<char, 3> pair{};
    std::snprintf(pair.data(), pair.size(), "%02x", b);
    hex.append(pair.data(), 2);
  }
  return hex;
}

}  // namespace tarnwick
