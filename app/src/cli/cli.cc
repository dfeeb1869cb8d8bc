#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "build-info.h"
#include "check-command.h"
#include "exit-codes.h"
#include "headless.h"
#include "hook-command.h"
#include "install-paths.h"
#include "lsp/server.h"
#include "options.h"
#include "setup-commands.h"
#include "status-command.h"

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
  if (options.command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (options.command == "version") {
    std::printf("tarnwick %s\n", kVersion);
    return kExitOk;
  }
  if (options.headless) return run_headless(options);
  if (options.command == "status") return run_status(options);
  if (options.command == "check") return run_check(options);
  if (options.command == "hook") return run_hook(options);
  if (options.command == "share") return run_share(options);
  if (options.command == "join") return run_join(options);
  if (options.command == "lsp") return run_lsp(options);
  return run_tray(argv);
}

}  // namespace tarnwick::cli
