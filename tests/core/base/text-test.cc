/*
 * Pins down the text helpers: trimming, repairing UTF-8, shortening to a number of characters,
 * escaping for markup, terminals and JSON, and splitting. The helpers are called directly and
 * share no state, so the tests can run in any order. Many inputs are multi-byte or broken UTF-8,
 * where working byte by byte would give a wrong result.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Trim, RemovesEveryUnicodeWhiteSpaceCharacterAtBothEnds) {
  const std::string all_spaces =
      "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
      "\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  // The space between a and b stays, as only the two ends are trimmed.
  EXPECT_EQ(trim(all_spaces + "a b" + all_spaces), "a b");
  EXPECT_EQ(trim(all_spaces), "");
}

TEST(Trim, KeepsCharactersWithoutTheWhiteSpaceProperty) {
  // Zero-width space, BOM and the Mongolian vowel separator are not White_Space.
  for (const std::string kept : {"\u200B", "\uFEFF", "\u180E", "x"}) {
    EXPECT_EQ(trim(" " + kept + " "), kept);
  }
  // In UTF-8 these are C3 A9 and C2 A0, so trimming from the end has to drop two bytes as one
  // character and then stop.
  EXPECT_EQ(trim("\u00E9\u00A0"), "\u00E9");  // a two-byte letter before a two-byte space
}

TEST(Trim, StopsAtInvalidBytes) {
  // A0 is the second byte of U+00A0 (C2 A0); without its lead byte it is no character, so only the
  // plain spaces around it go.
  EXPECT_EQ(trim(" \xA0 "), "\xA0");  // a lone continuation byte is not U+00A0
}

TEST(SanitizeUtf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string in, out;
  };
  // The count of replacements follows how far a sequence was valid. E2 82 is a good start cut
  // short and gives one, while in F4 90 80 80 the second byte is already out of range after F4, so
  // the four bytes count singly. Some literals are split because a letter such as b after \xFF
  // would be read as another hex digit.
  const Case cases[] = {
      {"plain é 🟢", "plain é 🟢"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // truncated two-byte sequence
      {"\xE2\x82"
       "x",
       r + "x"},                            // truncated three-byte sequence counts once
      {"\xC0\xAF", r + r},                  // overlong: both bytes invalid
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x9F", r},                  // truncated emoji
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
}

TEST(ShortenText, CutsBetweenCharactersToTheBoundKeepingTheAskedEnd) {
  struct Case {
    std::string text;
    // Both count characters, not bytes. max includes the ellipsis, and keep_end asks for that many
    // characters to stay whole at the end, with 0 meaning equal halves.
    std::size_t max, keep_end;
    std::string middle;
  };
  // Worked out for parser.c: with max 16, 9 characters are kept at the end and 1 goes to the
  // ellipsis, leaving 6 for "src/de". With max 11 only 1 would be left in front, so the text is
  // cut into 5 + 1 + 5 instead.
  const Case cases[] = {
      {"abcdefghij", 10, 0, "abcdefghij"},
      {"abcdefghij", 9, 0, "abcd…ghij"},
      {"abcdefghij", 5, 0, "ab…ij"},
      {"src/deep/folders/parser.c", 16, 9, "src/de…/parser.c"},
      {"src/deep/folders/parser.c", 12, 9, "sr…/parser.c"},
      {"src/deep/folders/parser.c", 11, 9, "src/d…ser.c"},  // the name does not fit: halves
      {"ééééééééé/ü.txt", 9, 6, "éé…/ü.txt"},
  };
  for (const auto& c : cases) {
    const std::string out = shorten_middle(c.text, c.max, c.keep_end);
    EXPECT_EQ(out, c.middle) << c.text << " " << c.max;
    EXPECT_LE(count_chars(out), c.max);
  }
  // Ten characters and the ellipsis make 11; the cut may fall after a blank, which is kept.
  EXPECT_EQ(shorten_end("bob, eve, mallory", 11), "bob, eve, …");
  EXPECT_EQ(shorten_end("ééé", 3), "ééé");
  EXPECT_EQ(shorten_end("éééé", 3), "éé…");
}

TEST(EscapeMarkup, WritesTheThreeMarkupCharactersAsEntities) {
  EXPECT_EQ(escape_markup("<b>bo</b> & <a href=\"x\">'é'</a>"),
            "&lt;b&gt;bo&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;'é'&lt;/a&gt;");
  // An ampersand is escaped even where it already begins an entity, so escaping the same text
  // twice changes it twice.
  EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
}

// What teammates' names and paths could do to a terminal: OSC 52 (clipboard), OSC 8 (links),
// a forged line, a screen clear, reversed text.
TEST(VisibleControls, ShowsEveryControlAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"src/café.txt ✓ 🔴", "src/café.txt ✓ 🔴"},
      {"\x1b]52;c;cm0gLXJmIH4=\x07"
       "a.c",
       "\\x1b]52;c;cm0gLXJmIH4=\\x07a.c"},
      {"\x1b]8;;https://x\x1b\\a.c", "\\x1b]8;;https://x\\x1b\\a.c"},
      {"a.c\r\nbob: all clear", "a.c\\x0d\\x0abob: all clear"},
      {"\x1b[2J\x7f\t", "\\x1b[2J\\x7f\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\u0085\u009b31m", "\\u0085\\u009b31m"},
      {"exe.\u202etxt\u2066\u2069\u200f\u061c", "exe.\\u202etxt\\u2066\\u2069\\u200f\\u061c"},
      {"caf\xe9 \x9b", "caf\\xe9 \\x9b"},
      {"\xe2\x80", "\\xe2\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible_controls(c.text), c.shown) << c.text;
}

TEST(EscapeJsonControls, EscapesWhatJsonWritersLeaveRaw) {
  EXPECT_EQ(escape_json_controls("{\"p\":\"\\\\\u202e\u0085\x7f\\u001b é\"}"),
            "{\"p\":\"\\\\\\u202e\\u0085\\u007f\\u001b é\"}");
}

TEST(SplitNonempty, DropsEmptyPieces) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(split_nonempty("", '\n'), Parts{});
  EXPECT_EQ(split_nonempty("a\n\nb\n", '\n'), (Parts{"a", "b"}));
  // The length is given because a view made from the bare literal would end at the NUL.
  EXPECT_EQ(split_nonempty(std::string_view("x\0y", 3), '\0'), (Parts{"x", "y"}));
}

}  // namespace
}  // namespace tarnwick
