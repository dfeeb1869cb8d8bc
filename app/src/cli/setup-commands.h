#pragma once

#include <string>

#include "options.h"

namespace tarnwick::cli {

// `tarnwick share`: what the page's share view does. Checks the name, the working copy and the
// board, creates the project, stores the settings and token as the page does, turns on the
// start at login (default settings only) and prints the invite link on stdout.
int run_share(const Options& options);

// `tarnwick join`: what the page's join view does, with the invite's board unless --board
// names another.
int run_join(const Options& options);

// The token file chosen when no Secret Service answers: beside the settings file, named after
// it ("config.json" -> "config.token").
std::string default_token_file(const std::string& settings_file);

}  // namespace tarnwick::cli
