#pragma once

// The commands of the `tarnwick` program as one table: what each is called, which options it
// takes, what else it takes, and what runs it. Parsing the command line and running it both
// read this table, so a new command is one new entry.

#include <string_view>

#include "options.h"

namespace tarnwick::cli {

// What a command takes besides its options.
enum class Operands {
  kNone,
  kHookAction,  // "install" or "uninstall"
  kInvite,      // one invite link (or its 8-character code)
};

struct Command {
  std::string_view name;
  std::string_view options;  // the options it takes, each between blanks: " --json --repo "
  Operands operands = Operands::kNone;
  int (*run)(const Options& options) = nullptr;
};

// The entry named `name` ("" for the program without a command: the desktop program, or
// --headless), or nullptr.
const Command* find_command(std::string_view name);

}  // namespace tarnwick::cli
