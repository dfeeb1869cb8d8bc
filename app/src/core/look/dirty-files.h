#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarnwick {

// Splits the comma-separated ignore setting, trims each piece, drops empty ones.
std::vector<std::string> ignore_patterns(std::string_view setting);

// True when `path` is ignored by `pattern` (plain or "*" wildcard rule).
bool pattern_matches(std::string_view pattern, std::string_view path);

// A path as git names it (bytes) as the report carries it: valid UTF-8 unchanged, blanks and
// all; anything else in git's own quoted form (core.quotePath), which is reversible: in double
// quotes, with \" \\ \a \b \t \n \v \f \r, and every other byte below 0x20 or from 0x7F as
// a three-digit octal escape, e.g. "caf\351.txt" for the Latin-1 name of café.txt.
std::string path_for_report(std::string_view bytes);

// The paths of the two NUL-separated git outputs (diff first), less those the patterns
// ignore (matched against the bytes as git gave them), each as path_for_report gives it.
std::vector<std::string> collect_dirty(std::string_view diff_output,
                                       std::string_view untracked_output,
                                       const std::vector<std::string>& patterns);

// Changed tracked files, then untracked ones, less those the patterns ignore; or why git
// could not tell (not a working copy, git failed or timed out). In a repository without
// commits every file in the index counts as changed.
Result<std::vector<std::string>> dirty_files(const std::string& folder,
                                             const std::vector<std::string>& patterns,
                                             std::stop_token stop = {});

}  // namespace tarnwick
