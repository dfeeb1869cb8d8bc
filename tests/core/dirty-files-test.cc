/*
 * Checks how the list of a repository's uncommitted files is built. A comma-separated setting
 * becomes patterns, the patterns are matched against paths, and the paths come from two texts,
 * diff output and then untracked files. The first tests feed these steps plain strings; the later
 * ones run the whole chain on temporary git repositories.
 */
#include "dirty-files.h"

#include <gtest/gtest.h>

#include "support.h"

namespace tarnwick {
namespace {

using Files = std::vector<std::string>;

TEST(IgnorePatterns, SplitsTrimsAndDropsEmptyPieces) {
  // Unicode blanks such as U+3000 and U+00A0 are trimmed like ASCII ones, while a space inside a
  // piece stays, as in "x y".
  const std::pair<const char*, Files> cases[] = {
      {"", {}},
      {" , ,\t,\u3000", {}},
      {"  dist  ,, *.log", {"dist", "*.log"}},
      {"dist,dist", {"dist", "dist"}},
      {",a,", {"a"}},
      {"\u00A0docs/old\u2003,x y", {"docs/old", "x y"}},
  };
  for (const auto& [setting, patterns] : cases) EXPECT_EQ(ignore_patterns(setting), patterns);
}

TEST(PatternMatches, PlainAndWildcardRules) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  // Without a star, a pattern must equal the path, its last component or its leading directories.
  // With one, the whole path must fit and the star also crosses slashes; "a*a" needs two separate
  // letters, so "a" fails.
  const Case cases[] = {
      {"dist", "dist/app.js", true},
      {"dist", "web/dist/app.js", false},
      {"dist", "dist", true},
      {"dist", "distant/x", false},
      {"package.lock", "web/package.lock", true},
      {"web/dist", "web/dist/app.js", true},
      {"dist/", "dist/app.js", false},
      {"dist/", "dist/", true},
      {"*.lock", "web/yarn.lock", true},
      {"*.lock", "yarn.lock.bak", false},
      {"*.log", "app.log.bak", false},
      {"log*", "old.log", false},
      {"*.LOG", "app.log", false},
      {"*dist/*", "web/dist/app.js", true},
      {"docs/*", "docs/a/b.md", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b", "xab", false},
      {"a*a", "a", false},
      {"*", "anything", true},
      {"**", "x", true},
      {"?.md", "a.md", false},
      {"[ab].md", "[ab].md", true},
      {"Dist", "dist/app.js", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern_matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

TEST(CollectDirty, DiffLinesFirstTrimmedFilteredAndNeverDeduplicated) {
  EXPECT_EQ(collect_dirty("z.txt\r\n  spaced name \r\n\r\nsame\n", "a.txt\nsame\nlast", {}),
            (Files{"z.txt", "spaced name", "same", "a.txt", "same", "last"}));
  // " dist/b.js" falls to "dist" only because trimming comes before matching.
  EXPECT_EQ(
      collect_dirty("dist/a.js\nsrc/a.log\nsrc/b.cc\n", " dist/b.js\nnotes\n", {"dist", "*.log"}),
      (Files{"src/b.cc", "notes"}));
  EXPECT_EQ(collect_dirty("", "", {}), Files{});
}

TEST(DirtyFiles, ListsChangedStagedAndUntrackedFilesOfARealRepository) {
  test::GitRepo repo;
  repo.write(".gitignore", "build/\n");
  repo.write("tracked.txt", "one");
  repo.write("staged.txt", "one");
  repo.write("secret.pem", "one");
  repo.commit_all();

  repo.write("tracked.txt", "two");
  repo.write("staged.txt", "two");
  // Leaves this change in the index, while tracked.txt differs only in the working tree.
  repo.git({"add", "staged.txt"});
  repo.write("secret.pem", "two");
  repo.write("a-untracked.txt", "new");  // sorts before the diff paths, still comes after them
  repo.write("build/out.o", "ignored by .gitignore");
  repo.write("sub dir/ü.txt", "quoted by git");

  // Git's quoted form is kept undecoded: octal 303 274 are the UTF-8 bytes of ü.
  EXPECT_EQ(dirty_files(repo.path(), {"*.pem"}),
            (Files{"staged.txt", "tracked.txt", "a-untracked.txt", "\"sub dir/\\303\\274.txt\""}));
  EXPECT_EQ(dirty_files(repo.path(), {"*"}), Files{});
}

TEST(DirtyFiles, RepositoryWithoutCommitsStillListsUntrackedFiles) {
  test::GitRepo repo;
  // HEAD has no commit to diff against yet.
  repo.write("new.txt", "x");
  EXPECT_EQ(dirty_files(repo.path(), {}), Files{"new.txt"});
}

TEST(DirtyFiles, CleanCopyAndNonRepositoryGiveNothing) {
  test::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  EXPECT_EQ(dirty_files(repo.path(), {}), Files{});
  test::TempDir plain;
  test::write_file(plain.path() / "file.txt", "x");
  // The same empty list as for a clean copy, so callers cannot tell them apart.
  EXPECT_EQ(dirty_files(plain.str(), {}), Files{});
}

}  // namespace
}  // namespace tarnwick
