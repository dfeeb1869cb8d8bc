#pragma once

#include <string>

#include "result.h"

namespace tarnwick::cli {

// The top folder of the git working copy that contains `dir` (the current folder when empty),
// or why there is none: "no such folder: DIR", "not a git working copy: DIR".
Result<std::string> work_tree_of(const std::string& dir);

// Whether two paths name the same folder.
bool same_folder(const std::string& a, const std::string& b);

}  // namespace tarnwick::cli
