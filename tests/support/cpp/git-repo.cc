/*
 * Builds throwaway repositories by running the real git through run_status, and edits their files
 * as lists of lines. GitRepo owns its folder, so the repository disappears with the object.
 * FakeGit instead shadows git for programs looked up through PATH while it lives.
 */
#include "git-repo.h"

#include <gtest/gtest.h>

namespace tarnwick::test {

namespace fs = std::filesystem;

GitRepo::GitRepo(const std::string& name) : name_(name) {
  // The folder has to exist first, since git() starts each command inside it.
  fs::create_directories(path());
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Test User"});
  git({"config", "user.email", "test@example.invalid"});
  git({"config", "commit.gpgsign", "false"});
}

void GitRepo::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A failed ASSERT returns from git() only, so the caller goes on to its next command with the
  // test already marked as failed.
  ASSERT_EQ(run_status(argv, path()), 0) << "git " << args.front();
}

void GitRepo::write(const std::string& relative, const std::string& text) const {
  write_file(fs::path(path()) / relative, text);
}

void GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

FakeGit::FakeGit(const std::string& script) {
  const fs::path git = dir_.path() / "git";
  write_file(git, "#!/bin/sh\n" + script);
  fs::permissions(git, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // The old PATH stays behind the new folder so the script still finds other tools. path_ is
  // declared after dir_ and so destroyed first, which restores PATH before the folder is removed.
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.str() + ":" + (old ? old : "/usr/bin:/bin"));
}

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::string edited(const std::string& text, const Edit& edit) {
  std::vector<std::string> lines;
  // The text must end in a line break, because each step moves to just past the next one found.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const auto from = lines.begin() + (edit.start - 1);
  lines.erase(from, from + edit.remove);
  // begin() is taken again because erase invalidated the old iterators. With lines a, b, c, d,
  // start 2, remove 2 and insert x, the erase leaves a, d and the result is a, x, d.
  lines.insert(lines.begin() + (edit.start - 1), edit.insert.begin(), edit.insert.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void edit_file(const GitRepo& repo, const std::string& path, const Edit& edit) {
  repo.write(path, edited(read_file(fs::path(repo.path()) / path), edit));
}

}  // namespace tarnwick::test
