#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Splits the comma-separated ignore setting, trims each piece, drops empty ones.
std::vector<std::string> ignore_patterns(std::string_view setting);

// True when `path` is ignored by `pattern` (plain or "*" wildcard rule).
bool pattern_matches(std::string_view pattern, std::string_view path);

// Lines of the two git outputs (diff first), trimmed, empty and ignored ones dropped.
std::vector<std::string> collect_dirty(std::string_view diff_output,
                                       std::string_view untracked_output,
                                       const std::vector<std::string>& patterns);

// Changed tracked files, then untracked ones, less those the patterns ignore.
std::vector<std::string> dirty_files(const std::string& folder,
                                     const std::vector<std::string>& patterns,
                                     std::stop_token stop = {});

}  // namespace tarnwick
