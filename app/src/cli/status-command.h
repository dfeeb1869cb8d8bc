#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "options.h"
#include "result.h"
#include "status-json.h"
#include "terminal.h"

namespace tarnwick::cli {

// `tarnwick status`: asks a running reporter of the working copy, else looks and asks the board
// itself (sending no report). Prints the document (--json) or its text; returns the exit code.
int run_status(const Options& options);

// The document of a running reporter (the desktop program or a headless one) whose working copy
// is `work_tree`, with "work_tree" set to it; std::nullopt when none answers for it.
std::optional<nlohmann::ordered_json> running_reporter_status(const std::string& work_tree);

// Whether `doc` is a status document of the working copy whose top folder is `work_tree`.
bool reports_work_tree(const nlohmann::ordered_json& doc, const std::string& work_tree);

// The command's own look at `work_tree` and the board's peer answer ("source": "self"), with
// the settings of `config_option` (empty: the default file). Sends no report.
Result<StatusLook> look_and_ask(const std::string& work_tree, const std::string& config_option);

// `tarnwick status --watch`: each new status of the working copy until SIGINT or SIGTERM.
int watch_status(const std::string& work_tree, const Options& options);

// The text `tarnwick status` prints for a status.
std::string render_status(const StatusLook& look, const Paint& paint);

}  // namespace tarnwick::cli
