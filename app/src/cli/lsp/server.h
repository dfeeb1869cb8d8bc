#pragma once

#include "options.h"

namespace tarnwick::cli {

// `tarnwick lsp`: a language server on standard input and output that marks, in each open
// file a teammate is changing too, the lines they are changing. Returns the exit status.
int run_lsp(const Options& options);

}  // namespace tarnwick::cli
