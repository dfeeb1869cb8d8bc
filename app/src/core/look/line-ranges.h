#pragma once

// Line ranges and hunk fingerprints of the look: git's diffs read into the hunks a report
// carries, and the "lines" member they travel in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "line-limits.h"

namespace tarnwick {

// One change of a file against its version in the reference commit (look.h), on the base side,
// as `git diff -U0` writes it: `count` lines from line `start` (1-based) were replaced; count 0 is
// an insertion after line `start` (0: at the top of the file).
struct Hunk {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  // HMAC-SHA-256 of the removed and the added text, keyed by the repository's root commit ids,
  // cut to 64 bits: 16 lower-case hex digits. The content, not the place: the same change made
  // on another version of the file has the same fingerprint. Empty where no text was read.
  std::string fingerprint;

  bool operator==(const Hunk&) const = default;
};

// A changed tracked file line by line: the blob id of its version in the reference commit and
// its hunks in file order. A file the reference lacks has the null id (all zeros) as its base and
// one hunk inserting its lines at the top; a deleted one, one hunk removing them all. A dirty file
// without an entry counts as "whole file": untracked, binary, renamed, a submodule, empty and
// added or deleted, or past the caps (line-limits.h).
struct FileLines {
  std::string base;
  std::vector<Hunk> hunks;

  bool operator==(const FileLines&) const = default;
};

// Path -> lines, in ascending byte order of the paths (the order the report writes them).
using LineMap = std::map<std::string, FileLines>;

// The fingerprints' key from the output of `git rev-list --max-parents=0 HEAD`: the root commit
// ids, sorted, one a line. It never leaves the computer: the board, which does not know it,
// cannot test guesses of a hunk's content against its fingerprint.
std::string fingerprint_key(std::string_view rev_list_output);

// The fingerprint of a hunk that removes the text `removed` and adds `added` (the lines
// without their "-" or "+", each with its line break, the last one without it when the file
// ends without one).
std::string hunk_fingerprint(std::string_view key, std::string_view removed,
                             std::string_view added);

// The git arguments of the ranges diff of the working copy against `reference` (after `git`;
// pathspecs follow "--"); the last argument is the reference. Every option that a user's
// configuration could change in the output is fixed here.
std::vector<std::string> ranges_diff_args(const std::string& reference);

// Reads the output of the ranges diff (bytes as git wrote them), keyed by the paths as the
// report names them (path_for_report). Files that are renamed, copied, binary or submodules,
// empty and added or deleted, whose mode alone changed (git names no blob for them), or with
// more than kMaxHunksPerFile hunks, are left out.
LineMap parse_ranges_diff(std::string_view diff, std::string_view key);

// Runs `git rev-list --max-parents=0 HEAD` in `folder`; empty when that fails.
std::string read_fingerprint_key(const std::string& folder, std::stop_token stop = {});

// Runs the ranges diff against `reference` in `folder` for `paths` (the look's changed files;
// untracked ones are simply not found) and keeps the entries of those paths only. No git run
// when `paths` is empty, the key is, or `reference` is not an object id.
LineMap line_ranges(const std::string& folder, const std::vector<std::string>& paths,
                    const std::string& reference, std::string_view key, std::stop_token stop = {});

// Keeps the files, in path order, whose entries fit within kMaxLinesBytes of compact JSON;
// the rest are dropped and so count as "whole file".
void cap_lines(LineMap& lines);

// The report's "lines" member: {path: {"base": id, "hunks": [[start, count, "fp"], …]}}.
nlohmann::json lines_to_json(const LineMap& lines);

// Reads a "lines" member as it came from the board. Entries that are not well formed are left
// out (they count as "whole file"); anything but an object gives an empty map.
LineMap lines_from_json(const nlohmann::json& value);

// One part of a diff between two versions of a file: `old_count` lines from `old_start` became
// `new_count` lines from `new_start` (numbers as in a hunk header).
struct BaseChange {
  std::uint32_t old_start = 0;
  std::uint32_t old_count = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_count = 0;

  bool operator==(const BaseChange&) const = default;
};

// The parts of a diff of two blobs as `git diff -U0` wrote it (the first file section only).
std::vector<BaseChange> parse_base_diff(std::string_view diff);

// Whether `text` is an object id as git writes one: 40 (SHA-1) or 64 (SHA-256) lower-case hex
// digits.
bool is_object_id(std::string_view text);

// Whether `id` is the null id (all zeros): "not in the reference" for a new file.
bool is_null_id(std::string_view id);

}  // namespace tarnwick
