/*
 * Finds a working copy's top folder by running git in the given one, and compares folders by
 * identity on disk, not by spelling.
 */
#include "work-tree.h"

#include <filesystem>

#include "git.h"
#include "text.h"

namespace tarnwick::cli {

namespace fs = std::filesystem;

Result<std::string> work_tree_of(const std::string& dir) {
  std::error_code ec;
  const fs::path folder = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
  const std::string shown = dir.empty() ? folder.string() : dir;
  if (ec || !fs::is_directory(folder, ec)) return Error{"no such folder: " + shown};
  const std::string top(trim(git(folder.string(), {"rev-parse", "--show-toplevel"})));
  if (top.empty()) return Error{"not a git working copy: " + shown};
  return top;
}

bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ec;
  // A path that cannot be examined sets `ec` and counts as different.
  return !a.empty() && !b.empty() && fs::equivalent(a, b, ec) && !ec;
}

}  // namespace tarnwick::cli
