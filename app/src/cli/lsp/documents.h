#pragma once

// The documents the editor has open: their text as in the buffer (full or ranged changes), and
// for those in a working copy, their path as a report names it and where the base version's
// lines are in the buffer.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "grade.h"

namespace tarnwick::lsp {

// The file path of a "file:" URI (percent escapes decoded); std::nullopt for other schemes or a
// path that is not absolute.
std::optional<std::string> path_of_uri(std::string_view uri);
// The "file:" URI of an absolute path.
std::string uri_of_path(std::string_view path);

// A line or character number: a non-negative integer; std::nullopt for anything else.
std::optional<std::size_t> position_number(const nlohmann::json& value);

// The length of a line in UTF-16 code units, the protocol's default position unit.
std::size_t utf16_length(std::string_view line);

// Applies one entry of didChange's contentChanges: the whole text, or a range replaced.
// False when the entry is not well formed (the text is left as it was).
bool apply_change(std::string& text, const nlohmann::json& change);

struct Document {
  std::string uri;
  std::string text;
  std::string work_tree;  // the top folder of its working copy; empty outside one
  std::string path;       // relative to work_tree, as reports name it
  // The base version (the reference commit's, look.h) when it has been read, and the changed
  // parts from it to `text`.
  std::optional<std::string> base;
  std::vector<BaseChange> changes;

  // Reads the base version again (one git run): absent from the reference reads as empty.
  void read_base();
  // Works out `changes` again from `base` and `text`.
  void remap();
  // The buffer lines that hold base lines [first, last].
  LineSpan to_buffer(LineSpan base_lines) const;
};

}  // namespace tarnwick::lsp
