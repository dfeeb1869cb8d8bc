#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command-table.h"
#include "exit-codes.h"
#include "install-paths.h"
#include "options.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTrayFile = "tarnwick-tray";

// The desktop program: beside this one in a build tree, else where the package installs it.
std::string tray_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / kTrayFile;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return kInstalledTrayProgram;
}

int run_tray(char** argv) {
  const std::string program = tray_program();
  ::execv(program.c_str(), argv);
  std::fprintf(stderr,
               "tarnwick: cannot start the desktop program %s: %s\n"
               "Without a desktop, `tarnwick --headless` reports and `tarnwick status` shows the "
               "status; see tarnwick(1).\n",
               program.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc <= 1) return run_tray(argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (!parsed) {
    std::fprintf(stderr, "tarnwick: %s\nTry --help.\n", parsed.error().c_str());
    return kExitUsage;
  }
  const Options& options = parsed.value();
  // Without a command, only --headless keeps the program from becoming the desktop one.
  if (options.command.empty() && !options.headless) return run_tray(argv);
  return find_command(options.command)->run(options);
}

}  // namespace tarnwick::cli
