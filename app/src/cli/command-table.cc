/*
 * Maps a command's name to its options, its operands and the function that runs it. The lookup
 * walks the table in order and hands out a pointer into static storage, which stays valid for the
 * whole run and is not the caller's to free.
 */
#include "command-table.h"

#include <array>
#include <cstdio>

#include "build-info.h"
#include "check-command.h"
#include "exit-codes.h"
#include "headless.h"
#include "hook-command.h"
#include "lsp/server.h"
#include "setup-commands.h"
#include "status-command.h"

namespace tarnwick::cli {
namespace {

int print_help(const Options&) {
  std::fputs(kUsage, stdout);
  return kExitOk;
}

int print_version(const Options&) {
  std::printf("tarnwick %s\n", kVersion);
  return kExitOk;
}

// Raise the 9 along with a new entry: one too low does not compile, one too high leaves a last
// entry with an empty name and a null run.
constexpr std::array<Command, 9> kCommands{{
    {"", " --headless --config ", Operands::kNone, run_headless},
    {"status", " --json --exit-code --watch --repo --config ", Operands::kNone, run_status},
    {"check", " --staged --repo --config ", Operands::kNone, run_check},
    {"hook", " --shared --repo --config ", Operands::kHookAction, run_hook},
    {"share", " --name --repo --board --invitee --config ", Operands::kNone, run_share},
    {"join", " --name --repo --board --config ", Operands::kInvite, run_join},
    {"lsp", " --stdio --config ", Operands::kNone, run_lsp},
    {"help", " ", Operands::kNone, print_help},
    {"version", " ", Operands::kNone, print_version},
}};

}  // namespace

// An empty name matches the first entry, so run() must start the desktop program before it gets
// here without --headless.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace tarnwick::cli
