/*
 * Turns the argument list into an `Options` record in one pass from left to right, or into a
 * `UsageError` at the first argument that does not fit. The first plain word picks the command;
 * later plain words are collected and judged after the loop, when the command table says which
 * operands the command takes. Options are looked up in two tables that map a name to a member of
 * `Options`, and are accepted only if the command known at that point lists them. An option placed
 * before the command is therefore checked against the entry for the empty command.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "command-table.h"

namespace tarnwick::cli {

const char* const kUsage =
    "Usage: tarnwick [--help] [--version]\n"
    "       tarnwick --headless [--config FILE]\n"
    "       tarnwick status [--json] [--exit-code] [--watch] [--repo DIR] [--config FILE]\n"
    "       tarnwick check [--staged] [--repo DIR] [--config FILE]\n"
    "       tarnwick hook install|uninstall [--shared] [--repo DIR] [--config FILE]\n"
    "       tarnwick share --name NAME [--repo DIR] [--board URL] [--invitee NAME] [--config "
    "FILE]\n"
    "       tarnwick join INVITE_LINK [--name NAME] [--repo DIR] [--board URL] [--config FILE]\n"
    "       tarnwick lsp [--stdio] [--config FILE]\n"
    "\n"
    "Shows whether teammates are changing the same files of a shared git repository. Without a\n"
    "command it runs in the desktop panel; see tarnwick(1).\n"
    "\n"
    "Commands:\n"
    "  status      the collision status of the working copy: teammates, shared files, board\n"
    "  check       one line per changed (--staged: staged) file a teammate is changing too\n"
    "  hook        install or remove the pre-commit hook that runs `tarnwick check --staged`\n"
    "  share       create a project on a board and print the invite link for a teammate\n"
    "  join        join a project with an invite link\n"
    "  lsp         a language server on stdin/stdout: teammates' lines marked in the editor\n"
    "\n"
    "Options:\n"
    "  --headless       report without a display or panel; one line per change of the status\n"
    "  --config FILE    the settings file (default ~/.config/com.quillfen.tarnwick/config.json)\n"
    "  --repo DIR       the working copy that contains DIR (default: the current folder)\n"
    "  --json           status: print the documented JSON format instead of text\n"
    "  --exit-code      status: exit with 1 when a file is shared with a teammate, 3 when\n"
    "                   that is not known (no answer from the board)\n"
    "  --watch          status: print the status again each time it changes, until interrupted\n"
    "  --stdio          lsp: changes nothing (the server uses stdin and stdout); some editors\n"
    "                   pass it\n"
    "  --staged         check: the files staged for the next commit\n"
    "  --shared         hook: change a hooks folder (core.hooksPath) that other repositories\n"
    "                   use too\n"
    "  --name NAME      share, join: your name on the board\n"
    "  --board URL      share, join: the board server's address\n"
    "  --invitee NAME   share: the teammate the invite is for\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n";

namespace {

// An option without a value: finding `name` sets the bool that `target` points to in the `Options`
// being filled.
struct Flag {
  std::string_view name;
  bool Options::*target;
};
// An option with a value, which is stored as text in the member that `target` points to.
struct Valued {
  std::string_view name;
  std::string Options::*target;
};

// A new option needs a row here or in `kValued`, and its name in the table entry of each command
// that takes it; with only one of the two it is reported as unknown.
constexpr std::array<Flag, 7> kFlags{{
    {"--headless", &Options::headless},
    {"--json", &Options::json},
    {"--exit-code", &Options::exit_code},
    {"--staged", &Options::staged},
    {"--shared", &Options::shared},
    {"--watch", &Options::watch},
    {"--stdio", &Options::stdio},
}};
constexpr std::array<Valued, 5> kValued{{
    {"--repo", &Options::repo},
    {"--config", &Options::config},
    {"--name", &Options::name},
    {"--board", &Options::board},
    {"--invitee", &Options::invitee},
}};

// Whether `command` takes `option`.
bool takes(std::string_view command, std::string_view option) {
  const Command* entry = find_command(command);
  // The entry's options are one text with a space on both sides of each name. Searching with the
  // spaces included matches whole names only, so `--share` is not found inside ` --shared `.
  return entry != nullptr &&
         entry->options.find(" " + std::string(option) + " ") != std::string_view::npos;
}

// A word that names a command; help and version are asked for as options.
bool is_command(std::string_view word) {
  return !word.empty() && word != "version" && find_command(word) != nullptr;
}

}  // namespace

Result<Options, UsageError> parse_options(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help and version return at once, so later arguments are not looked at, but a mistake before
    // them is still reported. In `--repo --help` the second word is already used up as the value
    // of `--repo` and does not get here.
    if (arg == "--help" || arg == "-h") {
      options.command = "help";
      return options;
    }
    if (arg == "--version") {
      options.command = "version";
      return options;
    }
    // A lone `-` counts as a plain word, not as an option.
    if (!arg.starts_with("-") || arg == "-") {
      if (options.command.empty() && words.empty() && is_command(arg)) {
        options.command = arg;
      } else if (options.command.empty() && words.empty()) {
        // Only the first plain word can get here. It either becomes the command or ends the parse,
        // so `words` stays empty as long as there is no command.
        return UsageError{"unknown command: " + arg};
      } else {
        words.push_back(arg);
      }
      continue;
    }
    // Cuts at the first `=` only: `--repo=/a=b` gives the name `--repo` and the value `/a=b`.
    // Without `=`, `find` returns npos and the name is the whole argument, which is why `name !=
    // arg` below means that a value was attached.
    const std::string name = arg.substr(0, arg.find('='));
    const auto flag =
        std::find_if(kFlags.begin(), kFlags.end(), [&](const Flag& f) { return f.name == name; });
    const auto valued = std::find_if(kValued.begin(), kValued.end(),
                                     [&](const Valued& v) { return v.name == name; });
    if ((flag == kFlags.end() && valued == kValued.end()) || !takes(options.command, name))
      return UsageError{"unknown option: " + arg};
    if (flag != kFlags.end()) {
      if (name != arg) return UsageError{"option " + name + " takes no value"};
      options.*(flag->target) = true;
      continue;
    }
    std::string value;
    if (name != arg) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it is, even if it begins with a dash, and `++i` keeps the
      // loop from reading it again.
      value = args[++i];
    } else {
      return UsageError{"option " + name + " needs a value"};
    }
    // Empty text stands for "not given" in `Options`, so `--repo=` and `--repo ""` are refused
    // instead of passing for an absent option.
    if (value.empty()) return UsageError{"option " + name + " needs a value"};
    // A repeated option overwrites the earlier value; the last one counts.
    options.*(valued->target) = std::move(value);
  }

  // The pointer is used without a null check: the command is either a word that `is_command` found
  // in the table or still empty, so the table must keep an entry for the empty command.
  switch (find_command(options.command)->operands) {
    case Operands::kHookAction:
      if (words.size() != 1 || (words[0] != "install" && words[0] != "uninstall"))
        return UsageError{"hook takes one of: install, uninstall"};
      options.subcommand = words[0];
      break;
    case Operands::kInvite:
      if (words.size() > 1) return UsageError{"join takes one invite link"};
      if (words.empty()) return UsageError{"join needs the invite link"};
      options.invite = words[0];
      break;
    case Operands::kNone:
      if (!words.empty()) return UsageError{"unexpected argument: " + words[0]};
      break;
  }
  if (options.watch && options.exit_code) return UsageError{"--exit-code does not go with --watch"};
  // Checked after the loop so that `--config` and `--headless` may come in either order.
  if (options.command.empty() && !options.config.empty() && !options.headless)
    return UsageError{"--config goes with --headless or a command"};
  return options;
}

}  // namespace tarnwick::cli
