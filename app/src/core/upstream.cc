/*
 * Tells whether the working copy, uncommitted work included, would conflict with its upstream
 * branch, by running git. check_upstream fetches the branch, writes the working copy as a commit
 * into a scratch folder, then lets git list the shared files and try the merge. UpstreamChecker
 * runs that on its own thread, on a schedule or when check_now asks, and hands each report to a
 * setter; its mutex guards the flag that carries the request. The other public functions turn a
 * report into sentences, menu lines or JSON.
 */
#include "upstream.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "git.h"
#include "subprocess.h"
#include "text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The result of one git run. Callers that only need success read `ok`; merge-base and merge-tree
// answer through the exit status, so their callers read exit_code, which is -1 when git did not
// exit by itself.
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
  // Git then skips locks it can do without, such as the one for refreshing the index, so a
  // background run does not get in the way of the user's own commands.
  request.extra_env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  request.timeout = timeout;
  request.cancel = stop;
  ProcessResult run = run_program(request);
  GitRun out;
  out.exit_code = run.end == ProcessResult::End::kExited ? run.exit_code : -1;
  out.ok = run.succeeded();
  out.out = std::move(run.out);
  out.err = std::move(run.err);
  // Whatever git wrote before it was killed would not explain the failure; fetch_failure puts this
  // text in its parentheses instead.
  if (run.end == ProcessResult::End::kTimedOut) out.err = "no answer within the time allowed";
  return out;
}

// Empty parts are kept, except after a final separator: "a,b," gives "a" and "b", and "a,,b" gives
// three parts. read_conflicts relies on the empty part in the middle.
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
  // The first trim skips leading blank lines, which would otherwise give an empty result; the
  // second removes what is left at the line's end, such as a carriage return. Without a newline
  // the whole text is the line.
  return sanitize_utf8(trim(text.substr(0, text.find('\n'))));
}

// A fetch never asks: no terminal prompt, no askpass program, ssh in batch mode. A user's
// own ssh command is kept (it may pick a key); batch mode is then up to it.
std::vector<std::string> no_prompt_environment(const std::string& folder,
                                               const std::stop_token& stop) {
  std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0",
                                  "GIT_ASKPASS=", "SSH_ASKPASS=", "SSH_ASKPASS_REQUIRE=never",
                                  "GCM_INTERACTIVE=never"};
  // GIT_SSH_COMMAND outranks core.sshCommand, so setting it without looking at the configuration
  // would silently replace the user's command.
  const bool own_ssh = std::getenv("GIT_SSH_COMMAND") != nullptr ||
                       std::getenv("GIT_SSH") != nullptr ||
                       !trim(git(folder, {"config", "--get", "core.sshCommand"}, stop)).empty();
  // Batch mode makes ssh fail instead of asking for a password or passphrase, and the connection
  // attempt ends after 30 seconds.
  if (!own_ssh) env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=30");
  return env;
}

// A temporary folder, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "tarnwick-upstream.XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a string it may change. On failure
    // path_ stays empty, which working_copy_commit checks.
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would delete the same folder a second time, or while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The working copy as a commit on top of HEAD, written through a copy of the index into a
// temporary object folder that borrows the repository's objects: nothing of the user's
// changes. `env` receives the variables that let later git runs see the new objects.
std::string working_copy_commit(const std::string& top, const ScratchDir& scratch,
                                std::vector<std::string>& env, const std::stop_token& stop) {
  // Asking git for both paths also works in a linked worktree, where the index and the objects lie
  // in different folders. They come one per line, in the order asked.
  const auto paths = split(
      git(top,
          {"rev-parse", "--path-format=absolute", "--git-path", "index", "--git-path", "objects"},
          stop),
      '\n');
  if (paths.size() < 2 || scratch.path().empty()) return {};
  const std::string index = scratch.path() + "/index";
  const std::string objects = scratch.path() + "/objects";
  std::error_code ec;
  fs::create_directory(objects, ec);
  if (ec) return {};
  // A copy of the index keeps git from reading every file again; without one, a fresh index.
  fs::copy_file(paths[0], index, ec);
  // New objects go to the scratch folder, and reads that miss there fall back to the repository's
  // objects. Leaving out the index variable would make the `add` below stage everything in the
  // user's real index.
  env = {"GIT_INDEX_FILE=" + index, "GIT_OBJECT_DIRECTORY=" + objects,
         "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + paths[1]};
  // -A takes in edits, deletions and untracked files that are not ignored.
  if (!run_git(top, {"add", "-A"}, env, stop).ok) return {};
  const GitRun tree = run_git(top, {"write-tree"}, env, stop);
  if (!tree.ok) return {};
  // The identity goes into a copy, for commit-tree alone, so it works where the user has no name
  // set up. `env` goes back to the caller without it.
  std::vector<std::string> commit_env = env;
  for (const char* who : {"GIT_AUTHOR_NAME=tarnwick", "GIT_AUTHOR_EMAIL=tarnwick@localhost",
                          "GIT_COMMITTER_NAME=tarnwick", "GIT_COMMITTER_EMAIL=tarnwick@localhost"})
    commit_env.emplace_back(who);
  // commit-tree only writes an object and moves no branch. HEAD as the parent gives the later
  // merge its common history with the upstream.
  const GitRun commit =
      run_git(top, {"commit-tree", std::string(trim(tree.out)), "-p", "HEAD", "-m", "working copy"},
              commit_env, stop);
  return commit.ok ? std::string(trim(commit.out)) : std::string();
}

// "\x1e" author "\x1f" subject "\0\n" file "\0" file "\0" … per commit, newest first.
std::vector<UpstreamCommit> read_log(std::string_view log, const std::set<std::string>& changed) {
  std::vector<UpstreamCommit> commits;
  for (const std::string& record : split(log, '\x1e')) {
    // The log starts with a separator, so the first record is empty.
    if (record.empty()) continue;
    // For "bob\x1fFix the parser\0\nsrc/parser.c\0" the header ends at the first zero byte and
    // splits into "bob" and "Fix the parser"; the rest is the file list, whose first name still
    // carries the newline removed below.
    const auto header_end = record.find('\0');
    const std::string header = record.substr(0, header_end);
    const auto unit = header.find('\x1f');
    if (unit == std::string::npos) continue;
    UpstreamCommit commit{
        sanitize_utf8(header.substr(0, unit)), sanitize_utf8(header.substr(unit + 1)), {}};
    if (header_end != std::string::npos) {
      for (std::string file : split(std::string_view(record).substr(header_end + 1), '\0')) {
        while (!file.empty() && file.front() == '\n') file.erase(0, 1);
        // The lookup uses the raw bytes, as `changed` holds them; only the stored name is made
        // valid UTF-8. read_conflicts does the same, so both lists can be compared later.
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
  // The set removes duplicates and sorts the names, and upstream_conflict_message needs that order
  // for its binary search.
  std::set<std::string> files;
  const auto entries = split(out, '\0');
  // Entry 0 is the tree id. "tree\0a.c\0b.c\0\0messages" gives a.c and b.c and stops at the empty
  // entry.
  for (std::size_t i = 1; i < entries.size() && !entries[i].empty(); ++i)
    files.insert(sanitize_utf8(entries[i]));
  return {files.begin(), files.end()};
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "a", "a and b", "a, b and 2 more".
std::string short_list(const std::vector<std::string>& items, std::size_t shown) {
  std::string out;
  const std::size_t n = std::min(items.size(), shown);
  for (std::size_t i = 0; i < n; ++i) {
    // With three items and two shown the comma stays between them, and " and 1 more" ends the
    // list.
    if (i > 0) out += (i + 1 == n && items.size() <= shown) ? " and " : ", ";
    out += items[i];
  }
  if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

}  // namespace

std::string fetch_failure(const std::string& remote, std::string_view error_output) {
  static constexpr std::string_view kAuthentication[] = {
      "Authentication failed",     "could not read Username", "could not read Password",
      "terminal prompts disabled", "Permission denied",       "Host key verification failed",
      "HTTP Basic: Access denied", "returned error: 401",     "returned error: 403"};
  for (std::string_view sign : kAuthentication) {
    // The whole output is searched, since the telling line need not be the first.
    if (error_output.find(sign) != std::string_view::npos)
      return "authentication needed for " + remote;
  }
  std::string why = first_line(error_output);
  // Each prefix is tried once, in this order, so "fatal: error: x" loses both and "error: fatal:
  // x" only the first.
  for (std::string_view prefix : {"fatal: ", "error: ", "ssh: "}) {
    if (std::string_view(why).starts_with(prefix)) why.erase(0, prefix.size());
  }
  return remote + " cannot be reached" + (why.empty() ? "" : " (" + why + ")");
}

// Works in steps that each need the one before, and returns early when one gives nothing. An empty
// failure with no commits means there is nothing to report, or that a stop was requested; the
// caller tells these apart by its stop token.
UpstreamReport check_upstream(const std::string& folder, std::stop_token stop) {
  UpstreamReport report;
  const std::string top = std::string(trim(git(folder, {"rev-parse", "--show-toplevel"}, stop)));
  if (top.empty()) {
    report.failure = "the working copy cannot be read";
    return report;
  }
  const std::string branch =
      std::string(trim(git(top, {"symbolic-ref", "-q", "--short", "HEAD"}, stop)));
  // With a detached HEAD, symbolic-ref -q prints nothing.
  if (branch.empty()) {
    report.failure = "HEAD is not on a branch";
    return report;
  }
  const auto upstream =
      split(trim(git(top,
                     {"for-each-ref",
                      "--format=%(upstream)%00%(upstream:remotename)%00%(upstream:remoteref)%00"
                      "%(upstream:short)",
                      "refs/heads/" + branch},
                     stop)),
            '\0');
  // A branch without an upstream prints three zero bytes, which split turns into three empty
  // parts, one short of the four wanted.
  if (upstream.size() < 4 || upstream[0].empty()) {
    report.failure = branch + " has no upstream branch";
    return report;
  }
  const std::string& ref = upstream[0];
  const std::string& remote = upstream[1];
  std::string remote_branch = upstream[2];
  report.upstream = sanitize_utf8(upstream[3]);
  // 11 is the length of "refs/heads/".
  if (remote_branch.starts_with("refs/heads/")) remote_branch.erase(0, 11);

  // A branch that follows another local branch ("." as its remote) needs no fetch.
  if (!remote.empty() && remote != ".") {
    // The options keep the fetch from starting maintenance, taking tags, pruning or writing
    // FETCH_HEAD. Naming the branch still lets git update its remote-tracking ref where the
    // configured refspec covers it, and that ref is read next.
    const GitRun fetched = run_git(
        top,
        {"-c", "maintenance.auto=false", "-c", "gc.auto=0", "fetch", "--quiet", "--no-tags",
         "--no-write-fetch-head", "--no-prune", "--no-recurse-submodules", remote, remote_branch},
        no_prompt_environment(top, stop), stop, kFetchTimeout);
    // Tested before the result, so a fetch killed by a stop is not reported as an unreachable
    // remote.
    if (stop.stop_requested()) return report;
    if (!fetched.ok) {
      report.failure = fetch_failure(remote, fetched.err);
      return report;
    }
  }
  const std::string theirs =
      std::string(trim(git(top, {"rev-parse", "--verify", "-q", ref + "^{commit}"}, stop)));
  if (theirs.empty()) {
    report.failure = report.upstream + " cannot be read";
    return report;
  }
  const std::string head =
      std::string(trim(git(top, {"rev-parse", "--verify", "-q", "HEAD"}, stop)));
  // A branch without any commit has no HEAD to compare with; this is not treated as a failure.
  if (head.empty()) return report;
  // Nothing upstream that HEAD lacks: nothing to conflict with.
  if (run_git(top, {"merge-base", "--is-ancestor", theirs, head}, {}, stop).exit_code == 0)
    return report;

  // `env` points into this folder, so it has to outlive the last run that uses `env`, the merge
  // below.
  ScratchDir scratch;
  std::vector<std::string> env;
  const std::string mine = working_copy_commit(top, scratch, env, stop);
  if (mine.empty()) {
    if (!stop.stop_requested()) report.failure = "the working copy cannot be read";
    return report;
  }
  // The paths that differ between HEAD and the working copy. Without rename detection a moved file
  // is listed under both its old and its new name. It needs `env`, as `mine` exists only in the
  // scratch folder.
  const GitRun changed_run =
      run_git(top, {"diff", "--name-only", "-z", "--no-renames", head, mine}, env, stop);
  const auto changed_list = split(changed_run.out, '\0');
  const std::set<std::string> changed(changed_list.begin(), changed_list.end());

  // The commits the upstream has and HEAD lacks, at most 1000. Both ends are in the repository
  // itself, so no extra environment is needed.
  const GitRun log = run_git(top,
                             {"log", "-z", "--max-count=1000", "--no-renames",
                              "--format=%x1e%an%x1f%s", "--name-only", head + ".." + theirs},
                             {}, stop);
  report.commits = read_log(log.out, changed);

  const GitRun merged =
      run_git(top, {"merge-tree", "--write-tree", "--name-only", "-z", mine, theirs}, env, stop);
  // merge-tree exits with 0 for a merge without conflicts and 1 for one with them; other values
  // are errors, whose output holds no list to read.
  if (merged.exit_code == 1) report.conflicts = read_conflicts(merged.out);
  return report;
}

std::string upstream_conflict_message(const UpstreamReport& report) {
  if (report.conflicts.empty()) return {};
  std::vector<const UpstreamCommit*> touching;
  for (const UpstreamCommit& commit : report.commits) {
    for (const std::string& file : commit.files) {
      // Works because read_conflicts returns its names sorted.
      if (std::binary_search(report.conflicts.begin(), report.conflicts.end(), file)) {
        touching.push_back(&commit);
        // Goes on to the next commit, so each is counted once however many conflicting files it
        // touches.
        break;
      }
    }
  }
  std::string text = report.upstream + " has ";
  text += touching.empty() ? std::string("changes") : plural(touching.size(), "commit", "commits");
  text += " that would conflict with your changes in " + short_list(report.conflicts, 2);
  // The newest of them says whose work it is.
  if (!touching.empty())
    text += " (" + touching.front()->author + ": " + touching.front()->subject + ")";
  return text;
}

std::vector<std::string> upstream_menu_lines(const UpstreamReport& report) {
  if (!report.failure.empty()) return {"Upstream: " + report.failure};
  // A conflict takes the place of the commit list: one line, which already names the newest commit
  // involved.
  if (!report.conflicts.empty()) return {upstream_conflict_message(report)};
  constexpr std::size_t kShown = 3;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < report.commits.size() && i < kShown; ++i) {
    const UpstreamCommit& commit = report.commits[i];
    lines.push_back(report.upstream + ": " + commit.author + ": " + commit.subject + " (" +
                    short_list(commit.files, 2) + ")");
  }
  if (report.commits.size() > kShown) {
    lines.push_back("and " + plural(report.commits.size() - kShown, "more commit", "more commits"));
  }
  return lines;
}

nlohmann::ordered_json upstream_to_json(const UpstreamReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["upstream"] = report.upstream;
  out["failure"] = report.failure;
  nlohmann::ordered_json commits = nlohmann::ordered_json::array();
  for (const UpstreamCommit& commit : report.commits) {
    // nlohmann reads a braced list of pairs that start with strings as an object, so each commit
    // becomes one with three keys.
    commits.push_back(
        {{"author", commit.author}, {"subject", commit.subject}, {"files", commit.files}});
  }
  out["commits"] = std::move(commits);
  out["conflicts"] = report.conflicts;
  // Empty when nothing conflicts, but the key is there all the same.
  out["message"] = upstream_conflict_message(report);
  return out;
}

// The thread may enter run() before this constructor returns, so the members run() uses must be
// declared, and so initialised, before thread_.
UpstreamChecker::UpstreamChecker(const AppState& state, UpstreamSetter set_report)
    : state_(state),
      set_report_(std::move(set_report)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// The stop request ends the wait in run() and reaches a running git process through its token. The
// join then makes sure that the setter is not called once the object is gone.
UpstreamChecker::~UpstreamChecker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void UpstreamChecker::check_now() {
  {
    std::lock_guard lock(mu_);
    // A flag, not a count: several requests before the thread wakes give one check. One made
    // during a check stays set and starts another right after it.
    asked_ = true;
  }
  wake_.notify_all();
}

void UpstreamChecker::run(std::stop_token stop) {
  // Due at once, so the first round does not wait a whole interval.
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    bool asked = false;
    {
      std::unique_lock lock(mu_);
      // Wakes for a request, for the due time or for a stop; the condition sends other wake-ups
      // back to waiting.
      wake_.wait_until(lock, stop, next, [this] { return asked_; });
      if (stop.stop_requested()) return;
      asked = asked_;
      asked_ = false;
    }
    const bool due = std::chrono::steady_clock::now() >= next;
    if (!asked && !due) continue;
    // Set before the configuration is looked at, so a skipped round also waits a full interval
    // instead of looping without pause. A requested check moves the scheduled one back too.
    next = std::chrono::steady_clock::now() + kUpstreamEvery;
    const Config config = state_.copy();
    // A request overrides the switched-off setting, but without a repository path there is nothing
    // to check. The configuration is copied anew each round, so changed settings take effect.
    if (config.repo_path.empty() || (!asked && !config.check_upstream)) continue;
    UpstreamReport report = check_upstream(config.repo_path, stop);
    // A stop may have cut the check short, so its partial report is dropped.
    if (stop.stop_requested()) return;
    // Runs on this thread with the mutex released, so check_now is not held up meanwhile.
    if (set_report_) set_report_(report);
  }
}

}  // namespace tarnwick
