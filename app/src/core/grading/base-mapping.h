#pragma once

// Versions of files in the user's repository: how a teammate's version of a file differs from
// the user's, which files were renamed between two commits, and the user's changes moved onto
// a teammate's version.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "line-ranges.h"

namespace tarnwick {

// The parts of `git diff` from one blob to another, or std::nullopt when either is not in the
// repository's object store (or is not a text blob).
using BaseMapper = std::function<std::optional<std::vector<BaseChange>>(
    const std::string& from_blob, const std::string& to_blob)>;

// (old path, new path) of each file renamed between two commits, as path_for_report names them.
using Renames = std::vector<std::pair<std::string, std::string>>;

// The renames from one commit to another, or std::nullopt when either is not in the repository.
using RenameMapper = std::function<std::optional<Renames>(const std::string& from_commit,
                                                          const std::string& to_commit)>;

// What the grading reads of the repository. An empty member: nothing can be read, so versions
// that differ are "versions differ" and no path is renamed.
struct VersionReader {
  BaseMapper blob_diff;
  RenameMapper renames;
};

// Asks git in `folder`, remembering answers. An id that is not 40 or 64 hex digits counts as
// missing; a missing object is remembered until forget_missing(), which a fetch calls for.
class GitVersions : public std::enable_shared_from_this<GitVersions> {
 public:
  static std::shared_ptr<GitVersions> open(std::string folder, std::stop_token stop = {});

  std::optional<std::vector<BaseChange>> blob_diff(const std::string& from, const std::string& to);
  std::optional<Renames> renames(const std::string& from, const std::string& to);
  void forget_missing();
  // A reader that asks this object (and keeps it alive).
  VersionReader reader();

  const std::string& folder() const { return folder_; }

 private:
  GitVersions(std::string folder, std::stop_token stop);

  using Key = std::pair<std::string, std::string>;
  std::string folder_;
  std::stop_token stop_;
  std::mutex mu_;
  std::map<Key, std::optional<std::vector<BaseChange>>> diffs_;
  std::map<Key, std::optional<Renames>> renames_;
};

// Hunks moved from one version of a file onto another along `base_diff` (the diff between the
// two). A hunk keeps its size and fingerprint: where it meets a part that differs between the
// versions it is not widened over that part, and `crosses` (when given) says so for each hunk.
std::vector<Hunk> map_hunks(const std::vector<Hunk>& hunks,
                            const std::vector<BaseChange>& base_diff,
                            std::vector<bool>* crosses = nullptr);

}  // namespace tarnwick
