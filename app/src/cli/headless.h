#pragma once

#include <optional>
#include <string>

#include "cycle-status.h"
#include "options.h"

namespace tarnwick::cli {

// `tarnwick --headless`: the reporter loop without a display. Prints a line on stdout whenever
// the title, the shared files or their grades change, errors on stderr; answers `tarnwick
// status`; reads the settings again on SIGHUP; ends cleanly on SIGTERM or SIGINT. Returns 0
// then, 1 when it cannot start.
int run_headless(const Options& options);

// Decides which cycles make a line: the first, then each whose title, shared files, grades or
// reason for not being current differ.
class ChangeLines {
 public:
  // The line for this cycle, or std::nullopt when nothing worth a line changed.
  std::optional<std::string> line_for(const CycleStatus& status);

 private:
  bool started_ = false;
  std::string title_;
  std::string failure_;  // why the cycle is not current
  std::vector<Overlap> overlaps_;
};

}  // namespace tarnwick::cli
