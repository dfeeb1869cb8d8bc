#include "hunks.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Lines "line 1" … "line N", each with its line break.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Replaces `remove` lines from line `start` (1-based) with `insert`; remove 0 inserts before
// line `start`.
struct Edit {
  int start = 1;
  int remove = 0;
  std::vector<std::string> insert;
};

std::string edited(const std::string& text, const Edit& edit) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const auto from = lines.begin() + (edit.start - 1);
  lines.erase(from, from + edit.remove);
  lines.insert(lines.begin() + (edit.start - 1), edit.insert.begin(), edit.insert.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void edit_file(const test::GitRepo& repo, const std::string& path, const Edit& edit) {
  repo.write(path, edited(test::read_file(fs::path(repo.path()) / path), edit));
}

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
  const std::string text =
      test::read_file(fs::path(TARNWICK_SOURCE_DIR) / "tests/data/grading-cases.json");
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
    origin_.write("f.txt", numbered_lines(20));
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

TEST(Hunks, CasesOnRealRepositoriesGradeAsGitMerges) {
  const auto edit = [](Edit e) {
    return [e](const test::GitRepo& repo) { edit_file(repo, "f.txt", e); };
  };
  const auto three_lines_on_top = [](const test::GitRepo& repo) {
    edit_file(repo, "f.txt", {1, 0, {"new 1", "new 2", "new 3"}});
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
      edit_file(repo, "g.txt", {line, 1, {"renamed and changed"}});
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
       false, "other lines"},
      // B's line 13 is base line 10 once its three new lines on top are counted out.
      {"other bases, mapped onto mine: they meet", "f.txt", edit({10, 1, {"A10"}}),
       edit({13, 1, {"B13"}}), three_lines_on_top, true, "same lines 10"},
      {"other bases, mapped onto mine: apart", "f.txt", edit({13, 1, {"A13"}}),
       edit({13, 1, {"B13"}}), three_lines_on_top, true, "other lines"},
      {"other bases, theirs missing here", "f.txt", edit({13, 1, {"A13"}}), edit({13, 1, {"B13"}}),
       three_lines_on_top, false, "same lines, versions differ", false},
      {"binary", "bin.dat", change_binary("a"), change_binary("b"), nullptr, false,
       "same lines, whole file"},
      {"the same new file on both sides", "n.txt", add_new("same\n"), add_new("same\n"), nullptr,
       false, "other lines"},
      {"a new file on both sides, not the same", "n.txt", add_new("a\n"), add_new("b\n"), nullptr,
       false, "same lines, new file"},
      {"changed against deleted", "f.txt", edit({10, 1, {"A10"}}), remove_f, nullptr, false,
       "same lines 1\u201320"},
      {"deleted on both sides", "f.txt", remove_f, remove_f, nullptr, false, "other lines"},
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
    const LineMap mine = line_ranges(clones.a().path(), {c.path}, key_a);
    const LineMap theirs = line_ranges(clones.b().path(), {c.path}, key_b);
    const FileGrade grade =
        grade_file(entry(mine, c.path), entry(theirs, c.path), git_base_mapper(clones.a().path()));
    EXPECT_EQ(grade_text(grade), c.expected);
    if (c.git_agrees) {
      EXPECT_EQ(clones.git_merge_conflicts(), grade.grade == Grade::kSameLines);
    }
  }
}

TEST(Hunks, ReadsQuotedPathsMissingLineBreaksLookalikeLinesAndWholeFiles) {
  test::GitRepo repo;
  const std::vector<std::string> names = {"caf\xC3\xA9.txt", "a b.txt", "tab\there.txt",
                                          "quote\"d.txt"};
  for (const auto& name : names) repo.write(name, numbered_lines(3));
  repo.write("eol.txt", "x\n");
  repo.write("no-eol.txt", "x\n");
  repo.write("dashes.txt", "keep\n-- a/x\n++ b/y\nkeep\n");
  repo.write("mode.sh", "echo\n");
  repo.write("many.txt", numbered_lines(2 * static_cast<int>(kMaxHunksPerFile) + 4));
  repo.write("gone.txt", "bye\n");
  repo.commit_all("start");

  for (const auto& name : names) edit_file(repo, name, {2, 1, {"changed"}});
  repo.write("eol.txt", "y\n");
  repo.write("no-eol.txt", "y");
  repo.write("dashes.txt", "keep\nkeep\n");
  ASSERT_EQ(::chmod((fs::path(repo.path()) / "mode.sh").c_str(), 0755), 0);
  std::string many;
  for (int i = 1; i <= 2 * static_cast<int>(kMaxHunksPerFile) + 4; ++i)
    many += (i % 2 ? "changed " : "line ") + std::to_string(i) + "\n";
  repo.write("many.txt", many);
  fs::remove(fs::path(repo.path()) / "gone.txt");
  repo.write("new.txt", "new\n");
  repo.write("empty.txt", "");
  repo.git({"add", "new.txt", "empty.txt"});

  std::vector<std::string> paths = names;
  for (const char* p : {"eol.txt", "no-eol.txt", "dashes.txt", "mode.sh", "many.txt", "gone.txt",
                        "new.txt", "empty.txt"})
    paths.emplace_back(p);
  const std::string key = read_fingerprint_key(repo.path());
  const LineMap lines = line_ranges(repo.path(), paths, key);

  for (const auto& name : names) {
    ASSERT_TRUE(lines.contains(name)) << name;
    EXPECT_EQ(lines.at(name).base.size(), 40U);
    ASSERT_EQ(lines.at(name).hunks.size(), 1U);
    EXPECT_EQ(lines.at(name).hunks[0].start, 2U);
    EXPECT_EQ(lines.at(name).hunks[0].count, 1U);
    EXPECT_EQ(lines.at(name).hunks[0].fingerprint.size(), 16U);
  }
  // The same change, one of them without the final line break: not the same change.
  EXPECT_NE(lines.at("eol.txt").hunks.at(0).fingerprint,
            lines.at("no-eol.txt").hunks.at(0).fingerprint);
  EXPECT_EQ(lines.at("eol.txt").base, lines.at("no-eol.txt").base);
  // "-- a/x" and "++ b/y" removed: read as the hunk's lines, not as headers.
  ASSERT_EQ(lines.at("dashes.txt").hunks.size(), 1U);
  EXPECT_EQ(lines.at("dashes.txt").hunks[0].start, 2U);
  EXPECT_EQ(lines.at("dashes.txt").hunks[0].count, 2U);
  // A new file: lines inserted into nothing; a deleted one: all its lines removed.
  ASSERT_TRUE(lines.contains("new.txt") && lines.contains("gone.txt"));
  EXPECT_EQ(lines.at("new.txt").base, std::string(40, '0'));
  EXPECT_EQ(lines.at("new.txt").hunks,
            (std::vector<Hunk>{{0, 0, hunk_fingerprint(key, 0, 0, "new\n")}}));
  EXPECT_EQ(lines.at("gone.txt").hunks,
            (std::vector<Hunk>{{1, 1, hunk_fingerprint(key, 1, 1, "")}}));
  // Past the cap on hunks, an empty new file, and a mode change alone (git names no blob for
  // it): whole file.
  for (const char* whole : {"many.txt", "empty.txt", "mode.sh"})
    EXPECT_FALSE(lines.contains(whole)) << whole;
}

TEST(Hunks, CapKeepsFilesInPathOrderAndTheJsonReadsBack) {
  LineMap lines;
  for (int f = 0; f < 400; ++f) {
    FileLines file{std::string(40, 'a'), {}};
    for (int h = 0; h < 40; ++h)
      file.hunks.push_back({static_cast<std::uint32_t>(10 * h + 1), 2, std::string(16, 'f')});
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.c", f);
    lines[name] = std::move(file);
  }
  LineMap capped = lines;
  cap_lines(capped);
  const std::string text = lines_to_json(capped).dump();
  EXPECT_LE(text.size(), kMaxLinesBytes);
  // The next file would not have fit.
  const std::size_t one_file = lines_to_json({*lines.begin()}).dump().size();
  EXPECT_GT(text.size() + one_file, kMaxLinesBytes);
  ASSERT_FALSE(capped.empty());
  EXPECT_EQ(capped.begin()->first, "f000.c");
  EXPECT_EQ(std::next(capped.begin(), static_cast<long>(capped.size()) - 1)->first,
            std::next(lines.begin(), static_cast<long>(capped.size()) - 1)->first);
  EXPECT_EQ(lines_from_json(nlohmann::json::parse(text)), capped);
}

TEST(Hunks, TeammatesEntriesThatAreNotWellFormedCountAsWholeFile) {
  const std::string base(40, '1');
  const auto json = nlohmann::json::parse(R"({
    "ok": {"base": ")" + base + R"(", "hunks": [[0, 0, "f"], [3, 2, "f"]]},
    "short base": {"base": "1234", "hunks": []},
    "line 0 replaced": {"base": ")" + base +
                                          R"(", "hunks": [[0, 1, "f"]]},
    "negative": {"base": ")" + base + R"(", "hunks": [[-1, 1, "f"]]},
    "too large": {"base": ")" + base + R"(", "hunks": [[4294967296, 1, "f"]]},
    "two members": {"base": ")" + base + R"(", "hunks": [[1, 1]]},
    "not an array": {"base": ")" + base + R"(", "hunks": {}}
  })");
  const LineMap read = lines_from_json(json);
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read.at("ok").hunks, (std::vector<Hunk>{{0, 0, "f"}, {3, 2, "f"}}));
  EXPECT_TRUE(lines_from_json(nlohmann::json::array()).empty());
}

TEST(Hunks, TheSameChangeIsKeptApartFromTheLinesThatMeet) {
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
