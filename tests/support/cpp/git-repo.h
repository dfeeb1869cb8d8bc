#pragma once

// Real git repositories for tests, and a stand-in git where real git cannot show a fault.

#include <memory>
#include <string>
#include <vector>

#include "temp-dir.h"

namespace tarnwick::test {

// A real git repository made in a temporary folder: `git init -b main`, identity set locally.
class GitRepo {
 public:
  explicit GitRepo(const std::string& name = "work");

  std::string path() const { return (dir_.path() / name_).string(); }
  // Runs git in the repository and fails the test when it exits non-zero.
  void git(const std::vector<std::string>& args) const;
  void write(const std::string& relative, const std::string& text) const;
  void commit_all(const std::string& message = "commit") const;

 private:
  TempDir dir_;
  std::string name_;
};

// Puts an executable shell script named `git` first on PATH.
class FakeGit {
 public:
  explicit FakeGit(const std::string& script);

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

// Lines "line 1" … "line N", each with its line break.
std::string numbered_lines(int count);

// Replaces `remove` lines from line `start` (1-based) with `insert`; remove 0 inserts before
// line `start`.
struct Edit {
  int start = 1;
  int remove = 0;
  std::vector<std::string> insert;
};

// `text` (whole lines) with `edit` made.
std::string edited(const std::string& text, const Edit& edit);

// Makes `edit` in the repository's file `path`.
void edit_file(const GitRepo& repo, const std::string& path, const Edit& edit);

}  // namespace tarnwick::test
