// The look's line ranges: git's diffs read into hunks, their fingerprints, the cap and the
// "lines" member read back.
#include "line-ranges.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git-repo.h"
#include "look.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::edit_file;
using test::numbered_lines;

TEST(LineRanges, ReadsQuotedPathsMissingLineBreaksLookalikeLinesAndWholeFiles) {
  test::GitRepo repo;
  const std::vector<std::string> names = {"caf\xC3\xA9.txt", "a b.txt", "tab\there.txt",
                                          "quote\"d.txt"};
  for (const auto& name : names) repo.write(name, numbered_lines(3));
  repo.write("eol.txt", "x\n");
  repo.write("no-eol.txt", "x\n");
  // Once removed, the line "-- a/x" appears in the diff as "--- a/x", the same shape as the header
  // that names the old file.
  repo.write("dashes.txt", "keep\n-- a/x\n++ b/y\nkeep\n");
  repo.write("mode.sh", "echo\n");
  // Changing every odd line of 2 * cap + 4 leaves cap + 2 changes with one untouched line between
  // each pair, two more hunks than the cap when git shows no context lines.
  repo.write("many.txt", numbered_lines(2 * static_cast<int>(kMaxHunksPerFile) + 4));
  repo.write("gone.txt", "bye\n");
  repo.commit_all("start");

  for (const auto& name : names) edit_file(repo, name, {2, 1, {"changed"}});
  repo.write("eol.txt", "y\n");
  // git marks the missing final line break with a line of its own in the diff, which the reader
  // must take into account without counting it as file content.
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
  // A diff against a commit leaves out untracked files, so both new files have to be in the index
  // to appear at all.
  repo.git({"add", "new.txt", "empty.txt"});

  std::vector<std::string> paths = names;
  for (const char* p : {"eol.txt", "no-eol.txt", "dashes.txt", "mode.sh", "many.txt", "gone.txt",
                        "new.txt", "empty.txt"})
    paths.emplace_back(p);
  // The same key goes into line_ranges and into the hunk_fingerprint calls below; with another key
  // the expected fingerprints would not agree.
  const std::string key = read_fingerprint_key(repo.path());
  const LineMap lines = line_ranges(repo.path(), paths, reference_commit(repo.path()), key);

  for (const auto& name : names) {
    ASSERT_TRUE(lines.contains(name)) << name;
    // Forty hexadecimal digits are a full SHA-1 object name.
    EXPECT_EQ(lines.at(name).base.size(), 40U);
    ASSERT_EQ(lines.at(name).hunks.size(), 1U);
    EXPECT_EQ(lines.at(name).hunks[0].start, 2U);
    EXPECT_EQ(lines.at(name).hunks[0].count, 1U);
    EXPECT_EQ(lines.at(name).hunks[0].fingerprint.size(), 16U);
  }
  // The same change, one of them without the final line break: not the same change.
  EXPECT_NE(lines.at("eol.txt").hunks.at(0).fingerprint,
            lines.at("no-eol.txt").hunks.at(0).fingerprint);
  // Both files began as "x\n", and equal content has the same blob name in git.
  EXPECT_EQ(lines.at("eol.txt").base, lines.at("no-eol.txt").base);
  // "-- a/x" and "++ b/y" removed: read as the hunk's lines, not as headers.
  ASSERT_EQ(lines.at("dashes.txt").hunks.size(), 1U);
  EXPECT_EQ(lines.at("dashes.txt").hunks[0].start, 2U);
  EXPECT_EQ(lines.at("dashes.txt").hunks[0].count, 2U);
  // A new file: lines inserted into nothing; a deleted one: all its lines removed.
  ASSERT_TRUE(lines.contains("new.txt") && lines.contains("gone.txt"));
  // git writes forty zeros where a side of the diff has no blob.
  EXPECT_EQ(lines.at("new.txt").base, std::string(40, '0'));
  EXPECT_EQ(lines.at("new.txt").hunks,
            (std::vector<Hunk>{{0, 0, hunk_fingerprint(key, "", "new\n")}}));
  EXPECT_EQ(lines.at("gone.txt").hunks,
            (std::vector<Hunk>{{1, 1, hunk_fingerprint(key, "bye\n", "")}}));
  // Past the cap on hunks, an empty new file, and a mode change alone (git names no blob for
  // it): whole file.
  for (const char* whole : {"many.txt", "empty.txt", "mode.sh"})
    EXPECT_FALSE(lines.contains(whole)) << whole;
}

TEST(LineRanges, CapKeepsFilesInPathOrderAndTheJsonReadsBack) {
  LineMap lines;
  // Every hunk takes at least 24 characters as JSON, so the 16,000 hunks alone come to 384,000
  // bytes or more before names and bases are added.
  for (int f = 0; f < 400; ++f) {
    FileLines file{std::string(40, 'a'), {}};
    for (int h = 0; h < 40; ++h)
      file.hunks.push_back({static_cast<std::uint32_t>(10 * h + 1), 2, std::string(16, 'f')});
    char name[16];
    // The zero padding makes the map's name order the same as the number order and gives all
    // entries the same length, so the first one can be used to measure any other.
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
  // The last entry kept must have the same name as the entry at that position in the full map,
  // which shows that a run from the front was kept and nothing in it skipped.
  EXPECT_EQ(std::next(capped.begin(), static_cast<long>(capped.size()) - 1)->first,
            std::next(lines.begin(), static_cast<long>(capped.size()) - 1)->first);
  EXPECT_EQ(lines_from_json(nlohmann::json::parse(text)), capped);
}

TEST(LineRanges, TeammatesEntriesThatAreNotWellFormedCountAsWholeFile) {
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
  // A bad entry is dropped alone and does not take the good one with it.
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read.at("ok").hunks, (std::vector<Hunk>{{0, 0, "f"}, {3, 2, "f"}}));
  // An array in place of the object gives an empty map, not an exception.
  EXPECT_TRUE(lines_from_json(nlohmann::json::array()).empty());
}

}  // namespace
}  // namespace tarnwick
