/*
 * Checks the parts of the language server that need no editor: splitting the input into messages,
 * diffing two texts and moving line spans across the diff, turning URIs into paths and applying
 * edits, and making diagnostics from a board status. They build on each other in use: edits change
 * the buffer, the diff relates it to the base, and diagnostics pass the board's lines through such
 * a mapping. Here each part is tested alone on literal input, with a plain shift in place of the
 * mapping.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lsp/diagnostics.h"
#include "lsp/documents.h"
#include "lsp/framing.h"
#include "lsp/line-map.h"

namespace tarnwick::lsp {
namespace {

// Takes what can be read so far. An empty answer from next() means that more bytes are needed, so
// the tests call this again after feeding more.
std::vector<std::string> read_all(MessageReader& reader) {
  std::vector<std::string> out;
  while (auto next = reader.next())
    out.push_back(next->kind == Incoming::Kind::kMessage ? "message " + next->body
                                                         : "dropped " + next->why);
  return out;
}

TEST(LspFraming, SplitsMessagesFedInAnyPiecesAndDropsBadOnesWithoutLosingTheNext) {
  // Good and bad messages alternate, to show that each bad one costs only itself. The 20 z's must
  // be skipped by their count, as no header marks their end, and the odd case and spaces of
  // "content-length:  3 " must not matter.
  const std::string input = frame("{\"a\":1}") + "Content-Type: x\r\n\r\n" +
                            "content-length:  3 \r\nContent-Type: y\r\n\r\n[1]" +
                            "Content-Length: 1\r\nContent-Length: 2\r\n\r\n" +
                            "Content-Length: 20\r\n\r\n" + std::string(20, 'z') + frame("{}");
  const std::vector<std::string> expected = {"message {\"a\":1}",
                                             "dropped no Content-Length in the header",
                                             "message [1]",
                                             "dropped two different Content-Length headers",
                                             "dropped a message of 20 bytes, more than 10",
                                             "message {}"};
  // Whole, then byte by byte: the pieces' boundaries change nothing.
  for (const std::size_t piece : {input.size(), std::size_t{1}}) {
    // The limit of 10 bytes lets the small messages through and stops the one of 20.
    MessageReader reader(10);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      reader.feed(std::string_view(input).substr(at, piece));
      for (std::string& one : read_all(reader)) got.push_back(std::move(one));
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_EQ(reader.held(), 0U);
  }
}

TEST(LspFraming, InputThatNeverEndsAHeaderIsNotHeldWithoutBound) {
  MessageReader reader;
  reader.feed(std::string(kMaxHeaderBytes + 100, 'x'));
  EXPECT_EQ(read_all(reader), std::vector<std::string>{"dropped input that is not a header block"});
  // Fewer than four bytes may stay, because the \r\n\r\n that ends a header can arrive split over
  // two pieces.
  EXPECT_LT(reader.held(), 4U);
  // What is left of it ends at the next empty line; the message after it is read.
  reader.feed("\r\n\r\n" + frame("{}"));
  EXPECT_EQ(read_all(reader),
            (std::vector<std::string>{"dropped a header line without a colon", "message {}"}));
}

// Applies `changes` to `from`, for checking that the diff turns one text into the other.
std::vector<std::string_view> apply(const std::vector<std::string_view>& from,
                                    const std::vector<std::string_view>& to,
                                    const std::vector<BaseChange>& changes) {
  std::vector<std::string_view> out;
  std::size_t next = 1;  // the next line of `from` to copy
  for (const BaseChange& c : changes) {
    const std::size_t copy_to = c.old_count > 0 ? c.old_start : c.old_start + 1;
    while (next < copy_to) out.push_back(from[next++ - 1]);
    // Passes over the old lines that the change replaces or deletes.
    next += c.old_count;
    const std::size_t first_new = c.new_count > 0 ? c.new_start : c.new_start + 1;
    for (std::size_t i = 0; i < c.new_count; ++i) out.push_back(to[first_new - 1 + i]);
  }
  while (next <= from.size()) out.push_back(from[next++ - 1]);
  return out;
}

TEST(LspLineMap, DiffTurnsOneTextIntoTheOtherAsGitNumbersIt) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<BaseChange> expected;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "a\nb\nc\n", {}},
      {"a\nb\nc\n", "x\na\nb\nc\n", {{0, 0, 1, 1}}},
      {"a\nb\nc\n", "a\nc\n", {{2, 1, 1, 0}}},
      {"a\nb\nc\n", "a\nB\nc\nd", {{2, 1, 2, 1}, {3, 0, 4, 1}}},
      {"", "a\nb\n", {{0, 0, 1, 2}}},
      {"a\nb\n", "", {{1, 2, 0, 0}}},
      {"a\nb\nc\nd\ne\n", "b\nc\nX\nd\ne\nf\n", {{1, 1, 0, 0}, {3, 0, 3, 1}, {5, 0, 6, 1}}},
      {"a\r\nb\r\n", "a\nb\n", {}},
  };
  for (const Case& c : cases) {
    const auto from = split_lines(c.from);
    const auto to = split_lines(c.to);
    const auto changes = diff_lines(from, to);
    EXPECT_EQ(changes, c.expected) << c.from << " -> " << c.to;
    // Checked apart from the expected numbers, so that a mistake in the table cannot hide a diff
    // that does not lead to `to`.
    EXPECT_EQ(apply(from, to, changes), to) << c.from << " -> " << c.to;
    // Past the cap on edits: one changed part between the common start and end, still right.
    EXPECT_EQ(apply(from, to, diff_lines(from, to, 0)), to) << c.from << " -> " << c.to;
  }
}

TEST(LspLineMap, SpansFollowTheBufferAndWidenOverChangedParts) {
  // Base lines 1..10; the buffer has 2 lines added at the top, base line 5 replaced by three
  // lines, and base lines 8..9 deleted.
  const std::vector<BaseChange> changes = {{0, 0, 1, 2}, {5, 1, 7, 3}, {8, 2, 11, 0}};
  struct Case {
    LineSpan base;
    LineSpan buffer;
  };
  const std::vector<Case> cases = {
      {{1, 1}, {3, 3}},                            // moved by the lines above
      {{4, 5}, {6, 9}},                            // meets the replaced line: widens to all three
      {{6, 6}, {10, 10}},                          // below it: moved by 2 + 2
      {{8, 9}, {11, 11}},                          // all gone: where they were
      {{10, 10}, {12, 12}}, {{40, 52}, {12, 12}},  // past the end: the last line
  };
  for (const Case& c : cases) {
    // 12 is the number of lines in the buffer: 10 + 2 added + 2 more from the replacement - 2
    // deleted. Spans past the end are held to it.
    const LineSpan got = map_span(c.base, changes, 12);
    EXPECT_EQ(got, c.buffer) << c.base.first << "-" << c.base.last;
  }
}

TEST(LspDocuments, UrisAndRangedChanges) {
  EXPECT_EQ(path_of_uri("file:///home/ann/caf%C3%A9%20x.c"), "/home/ann/caf\xC3\xA9 x.c");
  EXPECT_EQ(path_of_uri("file://localhost/a.c"), "/a.c");
  EXPECT_EQ(path_of_uri("untitled:Untitled-1"), std::nullopt);
  // A zero byte cannot be part of a path, so the whole URI is refused instead of being cut short
  // there.
  EXPECT_EQ(path_of_uri("file:///a%00b"), std::nullopt);
  EXPECT_EQ(uri_of_path("/home/ann/caf\xC3\xA9 x.c"), "file:///home/ann/caf%C3%A9%20x.c");

  // Positions count UTF-16 units: "é" is one, "😀" two.
  std::string text = "caf\xC3\xA9 x\n\xF0\x9F\x98\x80 y\nz\n";
  // Character 4 of the first line is just after the é, and character 3 of the second is after the
  // emoji's two units and the space. Everything between, the line break included, gives way to
  // "-", which joins the two lines.
  EXPECT_TRUE(apply_change(text, {{"range",
                                   {{"start", {{"line", 0}, {"character", 4}}},
                                    {"end", {{"line", 1}, {"character", 3}}}}},
                                  {"text", "-"}}));
  EXPECT_EQ(text, "caf\xC3\xA9-y\nz\n");
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80 y"), 4U);
  // A negative line and a text that is not a string are refused; a change without a range, tried
  // after them, replaces the whole text.
  EXPECT_FALSE(apply_change(text, {{"range", {{"start", {{"line", -1}}}}}, {"text", ""}}));
  EXPECT_FALSE(apply_change(text, {{"text", 3}}));
  EXPECT_TRUE(apply_change(text, {{"text", "whole"}}));
  EXPECT_EQ(text, "whole");
}

TEST(LspDiagnostics, EachGradeItsSeverityAndLines) {
  // In bob's lines, [0, 3] and "x" are not usable, since lines count from 1 and a range has two
  // numbers; they are dropped without losing [40, 52] beside them.
  const auto status = *status_from_document(nlohmann::ordered_json::parse(R"({
    "version": 1,
    "teammates": [{"name": "bob", "branch": "fix"}, {"name": "eve", "branch": ""},
                  {"name": "cy", "branch": "x"}, {"name": "dan", "branch": "y"}],
    "shared": [{"path": "a.c", "teammates": [
      {"name": "bob", "grade": "same lines", "basis": "lines", "lines": [[40, 52], [0, 3], "x"],
       "same_changes": [[60, 61]]},
      {"name": "eve", "grade": "same file", "basis": "lines", "lines": [], "same_changes": []},
      {"name": "cy", "grade": "versions differ", "basis": "versions differ"},
      {"name": "dan", "grade": "same lines", "basis": "whole file"}]}],
    "upstream": {"upstream": "origin/main", "conflicts": ["a.c"],
                 "commits": [{"author": "eve", "subject": "Fix it", "files": ["a.c"]}]}})"));
  // Moves spans down by 2, so 40–52 must show as 42–54 both in the mark's position and in its
  // message.
  const auto shifted = [](LineSpan s) { return LineSpan{s.first + 2, s.last + 2}; };
  const auto never = [](const std::string&) { return std::chrono::system_clock::time_point{}; };
  // Marks are flattened into tuples so that one comparison covers position, severity, text and
  // order.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, Severity, std::string>> got;
  for (const Mark& m : marks_for(status, "a.c", shifted, never))
    got.emplace_back(m.lines.first, m.lines.last, m.severity, m.message);
  const decltype(got) expected = {
      {42, 54, kWarning, "bob is changing lines 42\u201354 too (branch fix)"},
      {62, 63, kHint, "bob made the same change to lines 62\u201363 (branch fix)"},
      {1, 1, kInformation, "eve is changing other lines of this file"},
      {1, 1, kHint,
       "cy is changing this file on a commit you don't have (not even after a fetch); the lines "
       "cannot be compared (branch x)"},
      {1, 1, kWarning, "dan is changing this file too; their lines are not known (branch y)"},
      {1, 1, kWarning,
       "origin/main has a commit that would conflict with your changes here: \"Fix it\" by eve"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(marks_for(status, "b.c", shifted, never).empty());
}

}  // namespace
}  // namespace tarnwick::lsp
