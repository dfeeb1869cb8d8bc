/*
 * Checks the environment before the stream: NO_COLOR, even when empty, or an unset TERM rules out
 * colour on a terminal.
 */
#include "terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tarnwick::cli {

bool wants_colour(std::FILE* stream) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || std::string_view(term) == "dumb") return false;
  return ::isatty(::fileno(stream)) == 1;
}

}  // namespace tarnwick::cli
