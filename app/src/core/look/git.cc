/*
 * Runs git in a folder and derives a repository's identity and branch from its answers. Both
 * runners build their process from git_request: git() gives cleaned text and reduces failure to an
 * empty string, while git_bytes() keeps the raw output and says why a run failed. repo_id and
 * current_branch use the first, as an empty answer is enough for them.
 */
#include "git.h"

#include "subprocess.h"
#include "text.h"

namespace tarnwick {
namespace {

ProcessRequest git_request(const std::string& folder, const std::vector<std::string>& args,
                           std::stop_token stop, std::chrono::milliseconds timeout) {
  ProcessRequest request;
  request.argv.reserve(args.size() + 1);
  request.argv.emplace_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = folder;
  // Without this, read-only commands such as diff refresh the index and take index.lock,
  // which makes the user's own git commands fail while a probe runs.
  request.extra_env = {"GIT_OPTIONAL_LOCKS=0"};
  request.timeout = timeout;
  request.cancel = std::move(stop);
  return request;
}

// git's "fatal: " line without that word, else its first line: "fatal: not a git repository
// (or any of the parent directories): .git" -> "not a git repository (or any ...): .git".
std::string error_line(std::string_view err) {
  const auto fatal = err.find("fatal: ");
  // The word counts only at the start of a line, not inside a message.
  if (fatal != std::string_view::npos && (fatal == 0 || err[fatal - 1] == '\n')) {
    err.remove_prefix(fatal + 7);
  } else if (err.starts_with("error: ")) {
    err.remove_prefix(7);
  }
  return sanitize_utf8(trim(err.substr(0, err.find('\n'))));
}

}  // namespace

// Failure and empty output look the same here; use git_bytes where the difference or the exact
// bytes matter.
std::string git(const std::string& folder, const std::vector<std::string>& args,
                std::stop_token stop, std::chrono::milliseconds timeout) {
  if (folder.empty()) return {};
  const auto out = run_process(git_request(folder, args, std::move(stop), timeout));
  if (!out) return {};
  return sanitize_utf8(*out);
}

Result<std::string, GitFailure> git_bytes(const std::string& folder,
                                          const std::vector<std::string>& args,
                                          std::stop_token stop, std::chrono::milliseconds timeout) {
  if (folder.empty()) return GitFailure{"no folder"};
  ProcessResult run = run_program(git_request(folder, args, std::move(stop), timeout));
  using End = ProcessResult::End;
  // Only a run that exited goes on to the status check; the other endings return a reason without
  // setting an exit code.
  switch (run.end) {
    case End::kNotStarted:
      return GitFailure{"git cannot be run"};
    case End::kTimedOut:
      return GitFailure{
          "git gave no answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s"};
    case End::kStopped:
      return GitFailure{"stopped"};
    case End::kSignalled:
      return GitFailure{"git was killed"};
    case End::kExited:
      break;
  }
  if (run.exit_code != 0) {
    std::string why = error_line(run.err);
    // Quiet commands can fail without a message, so the status stands in. It is also passed on as
    // a number, which lets callers tell one refusal from another.
    if (why.empty()) why = "git exited with status " + std::to_string(run.exit_code);
    return GitFailure{std::move(why), run.exit_code};
  }
  return std::move(run.out);
}

// Brings the SSH and HTTP spellings of a remote to one id: "host:team/app.git" and the https form
// of the same remote both end as "host/team/app". The scheme has to go before the colon step,
// which replaces only the first colon and would otherwise hit the one in "https:".
std::string identity_from_remote(std::string_view remote) {
  std::string id(remote);
  if (id.starts_with("git@")) id.erase(0, 4);
  if (id.starts_with("https://")) id.erase(0, 8);
  if (id.starts_with("http://")) id.erase(0, 7);
  if (const auto colon = id.find(':'); colon != std::string::npos) id[colon] = '/';
  if (id.ends_with(".git")) id.erase(id.size() - 4);
  return id;
}

std::string repo_id(const std::string& folder, std::stop_token stop) {
  const std::string remote = git(folder, {"config", "--get", "remote.origin.url"}, stop);
  const std::string_view trimmed = trim(remote);
  // The remote is preferred because clones in differently named folders then share an id.
  if (!trimmed.empty()) return identity_from_remote(trimmed);

  // Without an origin the id is the top folder's name, "/work/app" giving "app"; it is empty when
  // git gives no answer.
  const std::string top = git(folder, {"rev-parse", "--show-toplevel"}, stop);
  const std::string_view top_trimmed = trim(top);
  const auto slash = top_trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? top_trimmed : top_trimmed.substr(slash + 1));
}

std::string current_branch(const std::string& folder, std::stop_token stop) {
  // On a detached HEAD git answers with the word "HEAD", which is returned as the branch.
  return std::string(trim(git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}, std::move(stop))));
}

}  // namespace tarnwick
