/*
 * Checks how the list of changed paths is built, from the comma-separated pattern setting through
 * git's NUL-separated output to the names shown in a report. The first four tests give literal
 * tables to the helper functions, and the rest run dirty_files on throwaway repositories. Lists
 * are compared element by element, so their order is checked too: diff paths come first and
 * untracked ones follow, with the untracked part sorted beforehand in one test. Failures are read
 * from the error side of the result, which keeps them apart from an empty list.
 */
#include "dirty-files.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "git-repo.h"

namespace tarnwick {
namespace {

using Files = std::vector<std::string>;

TEST(IgnorePatterns, SplitsTrimsAndDropsEmptyPieces) {
  // Only commas separate, so "x y" stays one pattern, and a repeated pattern is kept twice.
  // Trimming also covers blanks outside ASCII, such as U+00A0, U+2003 and U+3000. "  dist  ,,
  // *.log" splits into "  dist  ", "" and " *.log", and after trimming and dropping the empty
  // piece two patterns remain.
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
  // Without a star a pattern matches the whole path, its last name or a leading folder: "dist"
  // covers dist/app.js but not web/dist/app.js. With a star the whole path must fit from start to
  // end, and the star also runs across slashes. "?" and "[" stand for themselves, case counts, and
  // "a*a" needs two separate letters, so "a" alone fails.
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

TEST(CollectDirty, NulSeparatedPathsDiffFirstKeptWholeFilteredAndNeverDeduplicated) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the strings; a plain literal would end at the first one.
  // "last" has no NUL after it and is still taken, and "same" comes out once for each of the two
  // inputs.
  EXPECT_EQ(collect_dirty("z.txt\0  spaced name \0same\0"s, "a.txt\0same\0new\nline\0last"s, {}),
            (Files{"z.txt", "  spaced name ", "same", "a.txt", "same", "new\nline", "last"}));
  // " dist/b.js" survives the pattern "dist" because its leading blank belongs to the name;
  // trimming paths here would wrongly hide it.
  EXPECT_EQ(
      collect_dirty("dist/a.js\0src/a.log\0src/b.cc\0"s, " dist/b.js\0notes\0"s, {"dist", "*.log"}),
      (Files{"src/b.cc", " dist/b.js", "notes"}));
  EXPECT_EQ(collect_dirty("", "", {}), Files{});
}

TEST(PathForReport, Utf8AsItIsAnythingElseInGitsQuotedForm) {
  // One byte that is not UTF-8 turns the whole name into the quoted form. There 0xE9 becomes octal
  // 351, and even a valid é in the same name is escaped byte by byte as 303 251. A valid name
  // keeps its quotes, tabs and line breaks raw.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9.txt", "café.txt"},
      {"a \"b\"\\c\td\n ", "a \"b\"\\c\td\n "},
      {"caf\xE9.txt", "\"caf\\351.txt\""},
      {"\xFF\"\\\t\n\x01\x7F\xC3\xA9", "\"\\377\\\"\\\\\\t\\n\\001\\177\\303\\251\""},
      {"\xED\xA0\x80", "\"\\355\\240\\200\""},  // a surrogate's encoding is not UTF-8
  };
  for (const auto& [bytes, reported] : cases)
    EXPECT_EQ(path_for_report(bytes), reported) << reported;
}

TEST(DirtyFiles, ListsChangedStagedAndUntrackedFilesOfARealRepository) {
  test::GitRepo repo;
  repo.write(".gitignore", "build/\n");
  repo.write("tracked.txt", "one");
  repo.write("staged.txt", "one");
  repo.write("secret.pem", "one");
  // With such a file present git cannot tell whether a bare HEAD means the revision or the path,
  // so the command has to keep the two apart.
  repo.write("HEAD", "a file named like the revision");
  repo.commit_all();

  repo.write("tracked.txt", "two");
  repo.write("staged.txt", "two");
  repo.git({"add", "staged.txt"});
  repo.write("secret.pem", "two");
  repo.write("HEAD", "two");
  repo.write("a-untracked.txt", "new");  // sorts before the diff paths, still comes after them
  repo.write("build/out.o", "ignored by .gitignore");

  // Diff paths follow byte order, which puts the capital H of HEAD before the small letters. A
  // staged change and an unstaged one appear in the same run of names.
  EXPECT_EQ(dirty_files(repo.path(), {"*.pem"}).value(),
            (Files{"HEAD", "staged.txt", "tracked.txt", "a-untracked.txt"}));
  EXPECT_EQ(dirty_files(repo.path(), {"*"}).value(), Files{});
}

// git quotes such names unless asked for NUL-separated output; the report carries them as
// they are, and the privacy patterns see them as they are.
TEST(DirtyFiles, NamesGitWouldQuoteAreReportedAndFilteredAsTheyAre) {
  test::GitRepo repo;
  repo.write("café.txt", "one");
  repo.write("tab\there \"q\" back\\slash.txt", "one");
  repo.commit_all();
  repo.write("café.txt", "two");
  repo.write("tab\there \"q\" back\\slash.txt", "two");
  repo.write(" blanks around.txt ", "new");
  repo.write("sub dir/ü.txt", "new");
  repo.write("caf\xE9-latin1.txt", "new");
  // Each of these is hidden by one of the patterns below.
  for (const char* hidden : {"clés.pem", ".env.ü", "secrets/naïve.key", "secrets/\xFF.key",
                             "\xFF\xFE.pem", "docs/\xE9t\xE9/key.pem"}) {
    // "*.pem" hides three of these, ".env*" one and "secrets" two. Names that are not UTF-8 must
    // be matched by their raw bytes: the quoted form begins and ends with a quotation mark, so
    // neither the folder rule nor the ".pem" ending would fit it.
    repo.write(hidden, "private");
  }

  const auto files = dirty_files(repo.path(), ignore_patterns("*.pem, .env*, secrets"));
  // The two tracked changes come first. The rest are sorted so that the comparison does not depend
  // on the order in which untracked files are listed.
  std::vector<std::string> sorted_untracked(files.value().begin() + 2, files.value().end());
  std::sort(sorted_untracked.begin(), sorted_untracked.end());
  EXPECT_EQ(Files(files.value().begin(), files.value().begin() + 2),
            (Files{"café.txt", "tab\there \"q\" back\\slash.txt"}));
  EXPECT_EQ(sorted_untracked,
            (Files{" blanks around.txt ", "\"caf\\351-latin1.txt\"", "sub dir/ü.txt"}));
}

TEST(DirtyFiles, RepositoryWithoutCommitsListsStagedAndUntrackedFiles) {
  test::GitRepo repo;
  repo.write("new.txt", "x");
  repo.write("staged.txt", "x");
  repo.git({"add", "staged.txt"});
  // There is no HEAD commit to compare with yet, but staged files still count as changes and still
  // come before untracked ones, although "new.txt" sorts lower.
  EXPECT_EQ(dirty_files(repo.path(), {}).value(), (Files{"staged.txt", "new.txt"}));
}

TEST(DirtyFiles, CleanCopyGivesNothing) {
  test::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  EXPECT_EQ(dirty_files(repo.path(), {}).value(), Files{});
}

// Any of these used to give the empty list of a clean working copy.
TEST(DirtyFiles, AFolderGitCannotReadIsAFailureNotAnEmptyList) {
  test::TempDir plain;
  test::write_file(plain.path() / "file.txt", "x");
  const auto outside = dirty_files(plain.str(), {});
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("not a git repository"), std::string::npos) << outside.error();

  test::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  const std::string path = repo.path();
  {
    // The block limits how long the fake replaces git. The expected error is the script's message
    // without its "fatal: " prefix.
    test::FakeGit broken("echo 'fatal: unable to read tree 4b82' >&2\nexit 128\n");
    const auto failed = dirty_files(path, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "unable to read tree 4b82");
  }
  std::filesystem::rename(path, path + "-moved");
  EXPECT_FALSE(dirty_files(path, {}));
}

}  // namespace
}  // namespace tarnwick
