#include "upstream.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "git.h"
#include "subprocess.h"
#include "text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct GitRun {
  bool ok = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};

// One git run with `env` added, keeping standard error and the exit status.
GitRun run_git(const std::string& folder, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::stop_token& stop,
               std::chrono::milliseconds timeout = kGitTimeout) {
  ProcessRequest request;
  request.argv.emplace_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = folder;
  request.extra_env = env;
  request.extra_env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  request.timeout = timeout;
  request.cancel = stop;
  ProcessResult run = run_program(request);
  GitRun out;
  out.exit_code = run.end == ProcessResult::End::kExited ? run.exit_code : -1;
  out.ok = run.succeeded();
  out.out = std::move(run.out);
  out.err = std::move(run.err);
  if (run.end == ProcessResult::End::kTimedOut) out.err = "no answer within the time allowed";
  return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string first_line(std::string_view text) {
  text = trim(text);
  return sanitize_utf8(trim(text.substr(0, text.find('\n'))));
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A word for sh in single quotes.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The program a shell command line starts, its first word with the quotes taken off.
std::string first_word(std::string_view command) {
  std::string word;
  char quote = 0;
  for (std::size_t i = command.find_first_not_of(" \t"); i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (c == ' ' || c == '\t') {
      break;
    } else {
      word += c;
    }
  }
  return word;
}

// The ssh command the fetch uses: the user's own (GIT_SSH_COMMAND, core.sshCommand, GIT_SSH,
// in git's order), else ssh, with the options that keep it from asking anything for the kind
// of ssh git takes it for (GIT_SSH_VARIANT, ssh.variant, else the program's name). A program
// of another kind gets none; it runs without a terminal to ask on all the same.
std::string batch_ssh_command(const std::string& folder, const std::stop_token& stop) {
  std::string command = environment("GIT_SSH_COMMAND");
  if (command.empty()) command = trim(git(folder, {"config", "--get", "core.sshCommand"}, stop));
  if (command.empty() && !environment("GIT_SSH").empty())
    command = shell_word(environment("GIT_SSH"));
  if (command.empty()) command = "ssh";
  std::string variant = environment("GIT_SSH_VARIANT");
  if (variant.empty()) variant = trim(git(folder, {"config", "--get", "ssh.variant"}, stop));
  if (variant.empty() || variant == "auto") {
    variant = fs::path(first_word(command)).filename().string();
    if (variant.ends_with(".exe")) variant.erase(variant.size() - 4);
  }
  if (variant == "ssh") return command + " -o BatchMode=yes -o ConnectTimeout=30";
  if (variant == "plink" || variant == "putty") return command + " -batch";
  return command;
}

// A fetch never asks: no terminal prompt, no askpass program, ssh in batch mode.
std::vector<std::string> no_prompt_environment(const std::string& folder,
                                               const std::stop_token& stop) {
  return {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=",
          "SSH_ASKPASS=",          "SSH_ASKPASS_REQUIRE=never",
          "GCM_INTERACTIVE=never", "GIT_SSH_COMMAND=" + batch_ssh_command(folder, stop)};
}

constexpr std::string_view kScratchPrefix = "tarnwick-upstream.";

// A temporary folder, removed with what it holds.
class ScratchDir {
 public:
  // Named after this process, so that remove_stale_scratch can tell whether it still runs.
  ScratchDir() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) /
                           (std::string(kScratchPrefix) + std::to_string(::getpid()) + ".XXXXXX"))
                              .string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The repository's files the check reads or writes, as absolute paths.
struct GitPaths {
  std::string index;
  std::string objects;
  std::string gc_pid;
};

std::optional<GitPaths> git_paths(const std::string& top, const std::stop_token& stop) {
  const auto paths = split(git(top,
                               {"rev-parse", "--path-format=absolute", "--git-path", "index",
                                "--git-path", "objects", "--git-path", "gc.pid"},
                               stop),
                           '\n');
  if (paths.size() < 3) return std::nullopt;
  return GitPaths{paths[0], paths[1], paths[2]};
}

// The settings under which the check reads the working copy: none of the user's hooks (an
// index written runs post-index-change), no file system monitor, no untracked cache or split
// index written beside the index.
const std::vector<std::string> kQuietReading = {
    "-c", "core.hooksPath=/dev/null",  "-c", "core.fsmonitor=false",
    "-c", "core.untrackedCache=false", "-c", "core.splitIndex=false"};

std::vector<std::string> quiet(std::vector<std::string> args) {
  args.insert(args.begin(), kQuietReading.begin(), kQuietReading.end());
  return args;
}

// Runs `command` followed by `items` (each after `option`, when given) in as many git runs as
// keep each command line short; the outputs one after the other.
std::optional<std::string> run_in_batches(const std::string& top,
                                          const std::vector<std::string>& command,
                                          const std::vector<std::string>& items,
                                          const std::vector<std::string>& env,
                                          const std::stop_token& stop,
                                          const std::string& option = {}) {
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string out;
  for (std::size_t i = 0; i < items.size();) {
    std::vector<std::string> args = command;
    std::size_t bytes = 0;
    for (; i < items.size() && (bytes == 0 || bytes + items[i].size() < kBatchBytes); ++i) {
      bytes += option.size() + items[i].size() + 2;
      if (!option.empty()) args.push_back(option);
      args.push_back(items[i]);
    }
    GitRun run = run_git(top, quiet(std::move(args)), env, stop);
    if (!run.ok) return std::nullopt;
    out += run.out;
  }
  return out;
}

// The index entries that bring the copied index up to the working copy: "mode,object,path"
// for each changed or untracked file, its content stored as it is on disk (no clean filter
// runs); `removed` receives the tracked files that are gone, `left_out` the untracked files
// over kLargestUntracked.
std::optional<std::vector<std::string>> working_copy_entries(const std::string& top,
                                                             const ScratchDir& scratch,
                                                             const std::vector<std::string>& env,
                                                             std::vector<std::string>& removed,
                                                             std::vector<std::string>& left_out,
                                                             const std::stop_token& stop) {
  const GitRun modified = run_git(top, quiet({"ls-files", "-z", "--modified"}), env, stop);
  const GitRun others =
      run_git(top, quiet({"ls-files", "-z", "--others", "--exclude-standard"}), env, stop);
  if (!modified.ok || !others.ok) return std::nullopt;
  const auto untracked_list = split(others.out, '\0');
  const std::set<std::string> untracked(untracked_list.begin(), untracked_list.end());
  std::set<std::string> paths = untracked;
  for (std::string& path : split(modified.out, '\0')) paths.insert(std::move(path));

  std::vector<std::string> to_hash;  // what hash-object reads: the file, or a link's target
  std::vector<std::string> modes;
  std::vector<std::string> hashed;
  for (const std::string& path : paths) {
    if (path.empty() || path.ends_with('/')) continue;  // a repository of its own inside
    struct stat st {};
    if (::lstat((fs::path(top) / path).c_str(), &st) != 0) {
      removed.push_back(path);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(fs::path(top) / path, ec);
      if (ec) continue;
      const std::string copy = scratch.path() + "/link-" + std::to_string(to_hash.size());
      std::ofstream(copy, std::ios::binary) << target.string();
      to_hash.push_back(copy);
      modes.emplace_back("120000");
    } else if (S_ISREG(st.st_mode)) {
      if (untracked.contains(path) && static_cast<std::uintmax_t>(st.st_size) > kLargestUntracked) {
        left_out.push_back(sanitize_utf8(path));
        continue;
      }
      to_hash.push_back((fs::path(top) / path).string());
      modes.emplace_back((st.st_mode & S_IXUSR) != 0 ? "100755" : "100644");
    } else {
      continue;  // a submodule's folder: its entry stays as it is
    }
    hashed.push_back(path);
  }
  const auto objects =
      run_in_batches(top, {"hash-object", "-w", "--no-filters", "--"}, to_hash, env, stop);
  if (!objects) return std::nullopt;
  const auto ids = split(*objects, '\n');
  if (ids.size() != hashed.size()) return std::nullopt;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < hashed.size(); ++i)
    entries.push_back(modes[i] + "," + ids[i] + "," + hashed[i]);
  return entries;
}

// The working copy as a commit on top of HEAD, written through a copy of the index into a
// temporary object folder that borrows the repository's objects: nothing of the user's
// changes, and none of the user's filters, hooks or file system monitor runs. `env` receives
// the variables that let later git runs see the new objects; `left_out` the untracked files
// too large to take.
std::string working_copy_commit(const std::string& top, const GitPaths& paths,
                                const ScratchDir& scratch, std::vector<std::string>& env,
                                std::vector<std::string>& left_out, const std::stop_token& stop) {
  if (scratch.path().empty()) return {};
  const std::string index = scratch.path() + "/index";
  const std::string objects = scratch.path() + "/objects";
  std::error_code ec;
  fs::create_directory(objects, ec);
  if (ec) return {};
  // A copy of the index keeps git from reading every file again; without one, a fresh index.
  fs::copy_file(paths.index, index, ec);
  env = {"GIT_INDEX_FILE=" + index, "GIT_OBJECT_DIRECTORY=" + objects,
         "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + paths.objects};
  std::vector<std::string> removed;
  const auto entries = working_copy_entries(top, scratch, env, removed, left_out, stop);
  if (!entries) return {};
  if (!run_in_batches(top, {"update-index", "--add", "--replace"}, *entries, env, stop,
                      "--cacheinfo") ||
      !run_in_batches(top, {"update-index", "--force-remove", "--"}, removed, env, stop))
    return {};
  const GitRun tree = run_git(top, quiet({"write-tree"}), env, stop);
  if (!tree.ok) return {};
  std::vector<std::string> commit_env = env;
  for (const char* who : {"GIT_AUTHOR_NAME=tarnwick", "GIT_AUTHOR_EMAIL=tarnwick@localhost",
                          "GIT_COMMITTER_NAME=tarnwick", "GIT_COMMITTER_EMAIL=tarnwick@localhost"})
    commit_env.emplace_back(who);
  const GitRun commit =
      run_git(top, {"commit-tree", std::string(trim(tree.out)), "-p", "HEAD", "-m", "working copy"},
              commit_env, stop);
  return commit.ok ? std::string(trim(commit.out)) : std::string();
}

// The files a fetch writes into the pack folder before it is done with them.
std::set<std::string> unfinished_packs(const fs::path& objects) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(objects / "pack", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("tmp_")) names.insert(std::move(name));
  }
  return names;
}

// Removes what a fetch that did not finish left in the pack folder: the unfinished files that
// were not there before it and that no process holds open (a fetch of the user's own may be
// writing one). Returns how many bytes had arrived in them.
std::uintmax_t remove_fetch_leftovers(const fs::path& objects,
                                      const std::set<std::string>& before) {
  std::uintmax_t arrived = 0;
  for (const std::string& name : unfinished_packs(objects)) {
    const fs::path file = objects / "pack" / name;
    if (before.contains(name) || held_open_by_a_process(file.string())) continue;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec) arrived += size;
    fs::remove(file, ec);
  }
  return arrived;
}

// Whether `git gc` runs in the repository now: its gc.pid names a running process.
bool gc_running(const std::string& gc_pid) {
  std::ifstream in(gc_pid);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool ref_locked(std::string_view error_output) {
  return error_output.find("cannot lock ref") != std::string_view::npos ||
         error_output.find(".lock': File exists") != std::string_view::npos;
}

// Waits `how_long` unless a stop comes first.
void pause(std::chrono::milliseconds how_long, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, how_long, [] { return false; });
}

std::string seconds(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// Fetches the upstream branch into its remote-tracking branch; why not, when it could not.
// The names come after "--" and the branch as a whole refspec, so that no name is read as an
// option; a ref another git holds is tried once more.
std::string fetch_upstream(const std::string& top, const GitPaths& paths, const std::string& remote,
                           const std::string& remote_ref, const std::string& tracking_ref,
                           const std::string& shown, std::chrono::milliseconds timeout,
                           const std::stop_token& stop) {
  const std::vector<std::string> args = {"-c",
                                         "maintenance.auto=false",
                                         "-c",
                                         "gc.auto=0",
                                         "fetch",
                                         "--quiet",
                                         "--no-tags",
                                         "--no-write-fetch-head",
                                         "--no-prune",
                                         "--no-recurse-submodules",
                                         "--",
                                         remote,
                                         "+" + remote_ref + ":" + tracking_ref};
  const std::vector<std::string> env = no_prompt_environment(top, stop);
  // As the kernel names the files processes hold open.
  std::error_code ec;
  fs::path objects = fs::weakly_canonical(paths.objects, ec);
  if (ec) objects = paths.objects;
  GitRun fetched;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) pause(std::chrono::seconds(1), stop);
    const std::set<std::string> before = unfinished_packs(objects);
    const auto started = std::chrono::steady_clock::now();
    fetched = run_git(top, args, env, stop, timeout);
    if (fetched.ok || stop.stop_requested()) {
      if (!fetched.ok) remove_fetch_leftovers(objects, before);
      return {};
    }
    const std::uintmax_t arrived = remove_fetch_leftovers(objects, before);
    if (fetched.exit_code < 0 && std::chrono::steady_clock::now() - started >= timeout) {
      if (arrived == 0) return remote + " did not answer within " + seconds(timeout);
      return shown + " is too large to fetch within " + seconds(timeout) + " (" +
             (arrived < 1024 * 1024 ? std::to_string(arrived / 1024) + " kB"
                                    : std::to_string(arrived / (1024 * 1024)) + " MB") +
             " had arrived); a git fetch of your own brings it, and the check works again";
    }
    if (!ref_locked(fetched.err)) break;
  }
  if (ref_locked(fetched.err)) {
    const auto from = fetched.err.find("cannot lock ref");
    const std::string why =
        " (" +
        first_line(std::string_view(fetched.err).substr(from == std::string::npos ? 0 : from)) +
        ")";
    if (gc_running(paths.gc_pid))
      return shown + " cannot be updated while git gc runs in this repository" + why;
    return shown + " is being updated by another git" + why;
  }
  return fetch_failure(remote, fetched.err);
}

// Why HEAD and the upstream cannot be merged when they have no commit in common.
std::string no_common_history(const std::string& top, const std::string& shown,
                              const std::stop_token& stop) {
  if (trim(git(top, {"rev-parse", "--is-shallow-repository"}, stop)) == "true")
    return "HEAD and " + shown +
           " have no commit in common in this shallow clone (git fetch --unshallow brings the "
           "history that joins them)";
  return "HEAD and " + shown +
         " have no commit in common (was it pushed again from a new first commit?); not compared";
}

// "\x1e" author "\x1f" subject "\0\n" file "\0" file "\0" … per commit, newest first.
std::vector<UpstreamCommit> read_log(std::string_view log, const std::set<std::string>& changed) {
  std::vector<UpstreamCommit> commits;
  for (const std::string& record : split(log, '\x1e')) {
    if (record.empty()) continue;
    const auto header_end = record.find('\0');
    const std::string header = record.substr(0, header_end);
    const auto unit = header.find('\x1f');
    if (unit == std::string::npos) continue;
    UpstreamCommit commit{
        sanitize_utf8(header.substr(0, unit)), sanitize_utf8(header.substr(unit + 1)), {}};
    if (header_end != std::string::npos) {
      for (std::string file : split(std::string_view(record).substr(header_end + 1), '\0')) {
        while (!file.empty() && file.front() == '\n') file.erase(0, 1);
        if (changed.contains(file)) commit.files.push_back(sanitize_utf8(file));
      }
    }
    if (!commit.files.empty()) commits.push_back(std::move(commit));
  }
  return commits;
}

// The conflicted paths of `git merge-tree --write-tree --name-only -z`: after the tree id,
// up to the empty entry that starts the messages.
std::vector<std::string> read_conflicts(std::string_view out) {
  std::set<std::string> files;
  const auto entries = split(out, '\0');
  for (std::size_t i = 1; i < entries.size() && !entries[i].empty(); ++i)
    files.insert(sanitize_utf8(entries[i]));
  return {files.begin(), files.end()};
}

}  // namespace

std::string fetch_failure(const std::string& remote, std::string_view error_output) {
  static constexpr std::string_view kAuthentication[] = {
      "Authentication failed",     "could not read Username", "could not read Password",
      "terminal prompts disabled", "Permission denied",       "Host key verification failed",
      "HTTP Basic: Access denied", "returned error: 401",     "returned error: 403"};
  for (std::string_view sign : kAuthentication) {
    if (error_output.find(sign) != std::string_view::npos)
      return "authentication needed for " + remote;
  }
  std::string why = first_line(error_output);
  for (std::string_view prefix : {"fatal: ", "error: ", "ssh: "}) {
    if (std::string_view(why).starts_with(prefix)) why.erase(0, prefix.size());
  }
  return remote + " cannot be reached" + (why.empty() ? "" : " (" + why + ")");
}

namespace {

// The upstream of the branch checked out in a working copy, and where it is fetched from.
struct UpstreamTarget {
  std::string top;
  std::string ref;         // refs/remotes/origin/main
  std::string remote;      // origin; "." for a local branch
  std::string remote_ref;  // refs/heads/main
  GitPaths paths;
};

// The upstream of the branch checked out in `folder`, or std::nullopt with `report.failure`
// saying why there is none to fetch; `report.upstream` names it.
std::optional<UpstreamTarget> find_upstream(const std::string& folder, UpstreamReport& report,
                                            const std::stop_token& stop) {
  UpstreamTarget target;
  target.top = std::string(trim(git(folder, {"rev-parse", "--show-toplevel"}, stop)));
  if (target.top.empty()) {
    report.failure = "the working copy cannot be read";
    return std::nullopt;
  }
  const std::string& top = target.top;
  const std::string branch =
      std::string(trim(git(top, {"symbolic-ref", "-q", "--short", "HEAD"}, stop)));
  if (branch.empty()) {
    report.failure = "HEAD is not on a branch";
    return std::nullopt;
  }
  const auto upstream =
      split(trim(git(top,
                     {"for-each-ref",
                      "--format=%(upstream)%00%(upstream:remotename)%00%(upstream:remoteref)%00"
                      "%(upstream:short)",
                      "refs/heads/" + branch},
                     stop)),
            '\0');
  if (upstream.size() < 4 || upstream[0].empty()) {
    report.failure = branch + " has no upstream branch";
    return std::nullopt;
  }
  target.ref = upstream[0];
  target.remote = upstream[1];
  target.remote_ref = upstream[2];
  report.upstream = sanitize_utf8(upstream[3]);
  std::string remote_branch = target.remote_ref;
  if (remote_branch.starts_with("refs/heads/")) remote_branch.erase(0, 11);
  // Such a name would be read as an option by git (--upload-pack=… runs a program).
  for (const std::string_view name :
       {std::string_view(target.remote), std::string_view(remote_branch)}) {
    if (name.starts_with("-")) {
      report.failure =
          "not fetched: the upstream's name " + sanitize_utf8(name) + " starts with \"-\"";
      return std::nullopt;
    }
  }
  const auto paths = git_paths(top, stop);
  if (!paths) {
    report.failure = "the working copy cannot be read";
    return std::nullopt;
  }
  target.paths = *paths;
  return target;
}

// Fetches the target's upstream; why not, when it could not. A branch that follows another
// local branch ("." as its remote) needs no fetch.
std::string fetch_target(const UpstreamTarget& target, const UpstreamReport& report,
                         std::chrono::milliseconds timeout, const std::stop_token& stop) {
  if (target.remote.empty() || target.remote == ".") return {};
  return fetch_upstream(target.top, target.paths, target.remote, target.remote_ref, target.ref,
                        report.upstream, timeout, stop);
}

}  // namespace

std::string fetch_branch_upstream(const std::string& folder, std::stop_token stop,
                                  std::chrono::milliseconds timeout) {
  UpstreamReport report;
  const auto target = find_upstream(folder, report, stop);
  if (!target) return report.failure;
  return fetch_target(*target, report, timeout, stop);
}

UpstreamReport check_upstream(const std::string& folder, std::stop_token stop,
                              std::chrono::milliseconds fetch_timeout) {
  UpstreamReport report;
  const auto target = find_upstream(folder, report, stop);
  if (!target) return report;
  const std::string& top = target->top;
  const std::string& ref = target->ref;
  const GitPaths* paths = &target->paths;
  report.failure = fetch_target(*target, report, fetch_timeout, stop);
  if (stop.stop_requested() || !report.failure.empty()) return report;
  const std::string theirs =
      std::string(trim(git(top, {"rev-parse", "--verify", "-q", ref + "^{commit}"}, stop)));
  if (theirs.empty()) {
    report.failure = report.upstream + " cannot be read";
    return report;
  }
  const std::string head =
      std::string(trim(git(top, {"rev-parse", "--verify", "-q", "HEAD"}, stop)));
  if (head.empty()) return report;
  // Nothing upstream that HEAD lacks: nothing to conflict with.
  if (run_git(top, {"merge-base", "--is-ancestor", theirs, head}, {}, stop).exit_code == 0)
    return report;
  if (run_git(top, {"merge-base", head, theirs}, {}, stop).exit_code == 1) {
    if (!stop.stop_requested()) report.failure = no_common_history(top, report.upstream, stop);
    return report;
  }

  ScratchDir scratch;
  std::vector<std::string> env;
  const std::string mine = working_copy_commit(top, *paths, scratch, env, report.left_out, stop);
  std::sort(report.left_out.begin(), report.left_out.end());
  if (mine.empty()) {
    if (!stop.stop_requested()) report.failure = "the working copy cannot be read";
    report.left_out.clear();
    return report;
  }
  const GitRun changed_run =
      run_git(top, {"diff", "--name-only", "-z", "--no-renames", head, mine}, env, stop);
  const auto changed_list = split(changed_run.out, '\0');
  const std::set<std::string> changed(changed_list.begin(), changed_list.end());

  const GitRun log = run_git(top,
                             {"log", "-z", "--max-count=1000", "--no-renames",
                              "--format=%x1e%an%x1f%s", "--name-only", head + ".." + theirs},
                             {}, stop);
  report.commits = read_log(log.out, changed);

  const GitRun merged =
      run_git(top, {"merge-tree", "--write-tree", "--name-only", "-z", mine, theirs}, env, stop);
  if (merged.exit_code == 1) {
    report.conflicts = read_conflicts(merged.out);
  } else if (!merged.ok && !stop.stop_requested()) {
    const std::string why = first_line(merged.err);
    report = UpstreamReport{report.upstream,
                            "the merge with " + report.upstream + " could not be tried" +
                                (why.empty() ? "" : " (" + why + ")"),
                            {},
                            {},
                            {}};
  }
  return report;
}

void remove_stale_scratch() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (!name.starts_with(kScratchPrefix) || ::lstat(entry.path().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    // "tarnwick-upstream.PID.XXXXXX"; older versions wrote no PID.
    const std::string rest = name.substr(kScratchPrefix.size());
    const auto dot = rest.find('.');
    const bool has_pid =
        dot != std::string::npos && dot > 0 && rest.find_first_not_of("0123456789") == dot;
    const bool owner_gone = has_pid && ::kill(std::atoi(rest.c_str()), 0) != 0 && errno == ESRCH;
    std::error_code time_ec;
    const auto age = now - fs::last_write_time(entry.path(), time_ec);
    // No check lasts this long; a folder this old is left over whatever its name says.
    const auto too_old = has_pid ? std::chrono::hours(24) : std::chrono::hours(1);
    if (owner_gone || (!time_ec && age > too_old)) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

UpstreamChecker::UpstreamChecker(const AppState& state, UpstreamSetter set_report)
    : state_(state),
      set_report_(std::move(set_report)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

UpstreamChecker::~UpstreamChecker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void UpstreamChecker::check_now() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
  }
  wake_.notify_all();
}

void UpstreamChecker::run(std::stop_token stop) {
  remove_stale_scratch();
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    bool asked = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, stop, next, [this] { return asked_; });
      if (stop.stop_requested()) return;
      asked = asked_;
      asked_ = false;
    }
    const bool due = std::chrono::steady_clock::now() >= next;
    if (!asked && !due) continue;
    next = std::chrono::steady_clock::now() + kUpstreamEvery;
    const Config config = state_.copy();
    if (config.repo_path.empty() || (!asked && !config.check_upstream)) continue;
    UpstreamReport report = check_upstream(config.repo_path, stop);
    if (stop.stop_requested()) return;
    if (set_report_) set_report_(report);
  }
}

}  // namespace tarnwick
