/*
 * Passes the channel descriptor named on the command line to the window process and exits with its
 * status; any other command line gets a hint and status 2.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "window-process.h"

// Started by tarnwick only: tarnwick-settings --channel-fd N
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--channel-fd") {
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(argv[2], &end, 10);
    // "7x" fails at *end, an empty argument at end, an overflow at errno; 0 to 2 are the standard
    // streams, and the upper bound keeps the cast to int lossless.
    if (errno == 0 && end != argv[2] && *end == '\0' && fd > 2 && fd < 1024) {
      return tarnwick::run_window_process(static_cast<int>(fd));
    }
  }
  std::fputs("tarnwick-settings is started by tarnwick; run tarnwick instead.\n", stderr);
  return 2;
}
