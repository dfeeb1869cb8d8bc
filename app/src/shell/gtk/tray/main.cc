/*
 * Answers the command line and otherwise hands the process over to run_application, whose result
 * becomes the exit status.
 */
#include <cstdio>
#include <string_view>

#include "application.h"
#include "build-info.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarnwick [--help] [--version]\n"
    "\n"
    "Shows in the desktop panel whether teammates are changing the same files of a shared git\n"
    "repository. The settings window opens at start; see tarnwick(1).\n"
    "\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n";

}  // namespace

// Read before any toolkit call: --help and --version work without a display.
int main(int argc, char** argv) {
  // Each path through the body returns, so the first argument alone decides: "--version --help"
  // prints the version. An unknown option exits with 2 and keeps stdout empty for scripts.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tarnwick %s\n", tarnwick::kVersion);
      return 0;
    }
    std::fprintf(stderr, "tarnwick: unknown option: %s\nTry --help.\n", argv[i]);
    return 2;
  }
  return tarnwick::run_application();
}
