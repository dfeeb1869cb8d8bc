#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "result.h"

namespace tarnwick {

inline constexpr std::chrono::milliseconds kGitTimeout{60'000};

// Runs git in `folder` (as working directory) with GIT_OPTIONAL_LOCKS=0 added to the
// environment. Returns standard output as UTF-8 (invalid bytes become U+FFFD), untrimmed;
// the empty text when the folder is empty (no process), git could not run, timed out, or
// was stopped by `stop` (which kills it at once).
std::string git(const std::string& folder, const std::vector<std::string>& args,
                std::stop_token stop = {}, std::chrono::milliseconds timeout = kGitTimeout);

// Why a git run gave no output to trust.
struct GitFailure {
  std::string message;  // git's own first error line, or what kept it from answering
  int exit_code = -1;   // git's exit status; -1 when it did not start or end by itself
};

// One git run in `folder`, like git() but with standard output as git wrote it (bytes, not
// necessarily UTF-8), or why the run failed: it could not start, timed out, was stopped, or
// exited non-zero.
Result<std::string, GitFailure> git_bytes(const std::string& folder,
                                          const std::vector<std::string>& args,
                                          std::stop_token stop = {},
                                          std::chrono::milliseconds timeout = kGitTimeout);

// The identity of the repository: the rewritten origin address, else the top folder's name.
std::string repo_id(const std::string& folder, std::stop_token stop = {});

// Rewrites a trimmed remote address into an identity (pure; repo_id uses it).
std::string identity_from_remote(std::string_view remote);

// The checked-out branch ("HEAD" when detached), empty outside a working copy.
std::string current_branch(const std::string& folder, std::stop_token stop = {});

}  // namespace tarnwick
