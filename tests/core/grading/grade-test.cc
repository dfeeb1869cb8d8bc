#include "grade.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git-repo.h"
#include "look.h"
#include "status-text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

FileGrade grade_from_json(const nlohmann::json& mine, const nlohmann::json& theirs) {
  const auto read = [](const nlohmann::json& entry) {
    return lines_from_json(nlohmann::json{{"f", entry}});
  };
  const LineMap mine_lines = read(mine);
  const LineMap their_lines = read(theirs);
  const auto find = [](const LineMap& map) {
    const auto it = map.find("f");
    return it == map.end() ? nullptr : &it->second;
  };
  return grade_file(find(mine_lines), find(their_lines), nullptr);
}

// The table the board page's test reads as well: both must grade every case alike.
TEST(GradingCases, TheSharedTableGradesAsWritten) {
  const std::string text = test::read_file(TARNWICK_GRADING_CASES);
  const auto table = nlohmann::json::parse(text);
  ASSERT_GT(table["cases"].size(), 10U);
  for (const auto& c : table["cases"]) {
    const FileGrade grade = grade_from_json(c["mine"], c["theirs"]);
    EXPECT_EQ(grade_name(grade.grade), c["grade"].get<std::string>()) << c["name"];
    EXPECT_EQ(grade_text(grade), c["text"].get<std::string>()) << c["name"];
  }
}

// Two clones of one history, each changing a file as a teammate would; graded from A's side
// against what git's merge of the two says.
struct RealCase {
  const char* name;
  const char* path;
  std::function<void(const test::GitRepo&)> change_a;
  std::function<void(const test::GitRepo&)> change_b;
  // B first commits this on top of the shared history: B's base version differs from A's.
  std::function<void(const test::GitRepo&)> move_b_base;
  bool a_fetches_b = false;  // A's object store then holds B's base blob
  const char* expected;
  bool git_agrees = true;  // a conflict in git's merge exactly when graded "same lines"
};

// An origin with a 20-line text file and a binary one, and two copies of it, A and B.
class TwoClones {
 public:
  TwoClones() {
    origin_.write("f.txt", test::numbered_lines(20));
    origin_.write("bin.dat", std::string("\0\1\2binary\n", 10));
    origin_.commit_all("start");
    for (const test::GitRepo* repo : {&a_, &b_}) {
      repo->git({"remote", "add", "origin", origin_.path()});
      repo->git({"fetch", "-q", "origin"});
      repo->git({"reset", "-q", "--hard", "origin/main"});
    }
  }
  const test::GitRepo& a() const { return a_; }
  const test::GitRepo& b() const { return b_; }

  // Commits each side's changes on a branch of its own and asks git's merge whether they
  // conflict (merge-tree exits 1 then).
  bool git_merge_conflicts() const {
    a_.git({"checkout", "-q", "-b", "side-a"});
    a_.commit_all("a");
    b_.git({"checkout", "-q", "-b", "side-b"});
    b_.commit_all("b");
    a_.git({"fetch", "-q", b_.path(), "side-b:side-b"});
    return test::run_status({"git", "merge-tree", "--write-tree", "side-a", "side-b"}, a_.path()) ==
           1;
  }

 private:
  test::GitRepo origin_{"origin"};
  test::GitRepo a_{"a"};
  test::GitRepo b_{"b"};
};

const FileLines* entry(const LineMap& lines, const std::string& path) {
  const auto it = lines.find(path);
  return it == lines.end() ? nullptr : &it->second;
}

TEST(Grade, CasesOnRealRepositoriesGradeAsGitMerges) {
  const auto edit = [](test::Edit e) {
    return [e](const test::GitRepo& repo) { test::edit_file(repo, "f.txt", e); };
  };
  const auto three_lines_on_top = [](const test::GitRepo& repo) {
    test::edit_file(repo, "f.txt", {1, 0, {"new 1", "new 2", "new 3"}});
    repo.commit_all("three lines on top");
  };
  const auto change_binary = [](const char* text) {
    return [text](const test::GitRepo& repo) {
      repo.write("bin.dat", std::string("\0\1\2", 3) + text);
    };
  };
  const auto add_new = [](const char* text) {
    return [text](const test::GitRepo& repo) {
      repo.write("n.txt", text);
      repo.git({"add", "n.txt"});
    };
  };
  const auto remove_f = [](const test::GitRepo& repo) { repo.git({"rm", "-q", "f.txt"}); };
  const auto rename_and_edit = [](int line) {
    return [line](const test::GitRepo& repo) {
      repo.git({"mv", "f.txt", "g.txt"});
      test::edit_file(repo, "g.txt", {line, 1, {"renamed and changed"}});
    };
  };
  const RealCase cases[] = {
      {"overlap", "f.txt", edit({5, 3, {"A5", "A6", "A7"}}), edit({6, 1, {"B6"}}), nullptr, false,
       "same lines 5\u20137"},
      {"adjacency", "f.txt", edit({5, 1, {"A5"}}), edit({6, 1, {"B6"}}), nullptr, false,
       "same lines 5\u20136"},
      {"disjoint", "f.txt", edit({5, 1, {"A5"}}), edit({7, 1, {"B7"}}), nullptr, false,
       "other lines"},
      {"insertion after the same line", "f.txt", edit({11, 0, {"A"}}), edit({11, 0, {"B"}}),
       nullptr, false, "same lines 10"},
      {"the identical change", "f.txt", edit({5, 1, {"same"}}), edit({5, 1, {"same"}}), nullptr,
       false, "same change as yours"},
      // B's line 13 is base line 10 once its three new lines on top are counted out.
      {"other bases, mapped onto mine: they meet", "f.txt", edit({10, 1, {"A10"}}),
       edit({13, 1, {"B13"}}), three_lines_on_top, true, "same lines 10"},
      {"other bases, mapped onto mine: apart", "f.txt", edit({13, 1, {"A13"}}),
       edit({13, 1, {"B13"}}), three_lines_on_top, true, "other lines"},
      {"other bases, theirs missing here", "f.txt", edit({13, 1, {"A13"}}), edit({13, 1, {"B13"}}),
       three_lines_on_top, false, "on a commit you don't have", false},
      {"binary", "bin.dat", change_binary("a"), change_binary("b"), nullptr, false,
       "same lines, whole file"},
      {"the same new file on both sides", "n.txt", add_new("same\n"), add_new("same\n"), nullptr,
       false, "same change as yours"},
      {"a new file on both sides, not the same", "n.txt", add_new("a\n"), add_new("b\n"), nullptr,
       false, "same lines, new file"},
      {"changed against deleted", "f.txt", edit({10, 1, {"A10"}}), remove_f, nullptr, false,
       "same lines 1\u201320"},
      {"deleted on both sides", "f.txt", remove_f, remove_f, nullptr, false,
       "same change as yours"},
      // A renamed file reads as a new one; git follows both renames and merges the two edits,
      // which the grade cannot.
      {"rename", "g.txt", rename_and_edit(2), rename_and_edit(18), nullptr, false,
       "same lines, new file", false},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.name);
    TwoClones clones;
    if (c.move_b_base) c.move_b_base(clones.b());
    if (c.a_fetches_b) clones.a().git({"fetch", "-q", clones.b().path(), "main"});
    c.change_a(clones.a());
    c.change_b(clones.b());
    const std::string key_a = read_fingerprint_key(clones.a().path());
    const std::string key_b = read_fingerprint_key(clones.b().path());
    ASSERT_FALSE(key_a.empty());
    ASSERT_EQ(key_a, key_b);  // one history, one key
    const LineMap mine =
        line_ranges(clones.a().path(), {c.path}, reference_commit(clones.a().path()), key_a);
    const LineMap theirs =
        line_ranges(clones.b().path(), {c.path}, reference_commit(clones.b().path()), key_b);
    const FileGrade grade = grade_file(entry(mine, c.path), entry(theirs, c.path),
                                       GitVersions::open(clones.a().path())->reader().blob_diff);
    EXPECT_EQ(grade_text(grade), c.expected);
    if (c.git_agrees) {
      EXPECT_EQ(clones.git_merge_conflicts(), grade.grade == Grade::kSameLines);
    }
  }
}

TEST(Grade, TheSameChangeIsKeptApartFromTheLinesThatMeet) {
  const std::string base(40, '1');
  const FileLines mine{base, {{10, 1, "a"}, {45, 1, "same"}, {47, 0, "b"}}};
  const FileLines theirs{base, {{10, 1, "c"}, {45, 1, "same"}, {58, 1, "d"}}};
  const FileGrade grade = grade_file(&mine, &theirs, {});
  EXPECT_EQ(grade.spans, (std::vector<LineSpan>{{10, 10}}));
  EXPECT_EQ(grade.same_changes, (std::vector<LineSpan>{{45, 45}}));
  // Only the same change: another file's lines, with where it is.
  const FileLines same_only{base, {{45, 1, "same"}}};
  const FileGrade apart = grade_file(&mine, &same_only, {});
  EXPECT_EQ(apart.grade, Grade::kSameFile);
  EXPECT_EQ(apart.same_changes, (std::vector<LineSpan>{{45, 45}}));
}

}  // namespace
}  // namespace tarnwick
