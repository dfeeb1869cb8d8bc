#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace tarnwick::cli {

// What the command line asks for. Empty texts mean "not given".
struct Options {
  std::string command;  // "", "status", "check", "hook", "join", "share", "lsp", "help", "version"
  std::string subcommand;  // hook: "install" or "uninstall"
  bool headless = false;
  bool json = false;
  bool exit_code = false;
  bool staged = false;
  bool shared = false;  // hook: a hooks folder other repositories use too may be changed
  bool watch = false;   // status --watch
  bool stdio = false;   // lsp --stdio, which changes nothing
  std::string repo;     // --repo DIR
  std::string config;   // --config FILE
  std::string name;     // --name NAME
  std::string board;    // --board URL
  std::string invitee;  // --invitee NAME
  std::string invite;   // join's INVITE_LINK (or its 8-character code)
};

// A usage error: its text, printed after "tarnwick: " and followed by "Try --help."
struct UsageError {
  std::string message;
};

// Reads argv[1..]. Options take their value as the next argument or after "=".
Result<Options, UsageError> parse_options(const std::vector<std::string>& args);

// The text of `tarnwick --help`.
extern const char* const kUsage;

}  // namespace tarnwick::cli
