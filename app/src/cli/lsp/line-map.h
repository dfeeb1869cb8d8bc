#pragma once

// Where the lines of one version of a file are in another: the base version (the reference
// commit's, whose line numbers the status speaks in) and the editor's buffer, which holds the
// user's changes, saved or not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grade.h"

namespace tarnwick::lsp {

// The lines of a text, without their line breaks; a final line break ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text);

// The changed parts from `from` to `to` (numbers as in a hunk header of `git diff -U0`), found
// by the Myers diff. Past `max_edits` line edits the middle between the common start and end
// counts as one changed part.
std::vector<BaseChange> diff_lines(const std::vector<std::string_view>& from,
                                   const std::vector<std::string_view>& to,
                                   std::size_t max_edits = 2000);

// The lines [first, last] (1-based) of the new version that hold base lines [first, last]
// along `changes` (in file order): a replaced line stands for all its replacement, lines added
// next to the span stay outside it, and a span whose lines are all gone names the line above
// where they were. Within 1..lines (1 for an empty text).
LineSpan map_span(LineSpan base, const std::vector<BaseChange>& changes, std::size_t lines);

}  // namespace tarnwick::lsp
