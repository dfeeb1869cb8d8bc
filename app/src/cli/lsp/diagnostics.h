#pragma once

// What the status says about one open file, as the editor shows it: a mark per teammate and
// span on the buffer's lines (a diagnostic), with the teammate's details for the hover.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "status-json.h"

namespace tarnwick::lsp {

// The protocol's severities.
enum Severity : int { kError = 1, kWarning = 2, kInformation = 3, kHint = 4 };

struct Mark {
  LineSpan lines;  // the buffer's, 1-based
  Severity severity = kWarning;
  std::string message;
  std::string details;  // the hover's entry
};

// When this server first saw each teammate change each file: (work tree, path, name) -> time.
// Entries of files or teammates no longer in the status are dropped by note().
class SinceBook {
 public:
  using Clock = std::chrono::system_clock;
  // Takes note of the status of `work_tree`.
  void note(const std::string& work_tree, const StatusLook& look,
            Clock::time_point now = Clock::now());
  // When `name` was first seen changing `path`; the epoch when not known.
  Clock::time_point since(const std::string& work_tree, const std::string& path,
                          const std::string& name) const;

 private:
  std::map<std::tuple<std::string, std::string, std::string>, Clock::time_point> first_;
};

// The marks for the file at `path` (as reports name it) in `look`: per teammate, a Warning
// for each span of "same lines" (whole file or a new file: on line 1), an Information on line 1
// for "other lines", a Hint on line 1 for "versions differ" and at each span of the same
// change; a Warning on line 1 when the upstream branch has commits that would conflict.
// `to_buffer` carries base lines onto the buffer's; `since` says when a teammate was first seen.
std::vector<Mark> marks_for(
    const StatusLook& look, const std::string& path,
    const std::function<LineSpan(LineSpan)>& to_buffer,
    const std::function<std::chrono::system_clock::time_point(const std::string&)>& since);

// The marks as the protocol's diagnostics, on `lines` (the buffer's lines): each from the start
// of its first line to the end of its last, source "tarnwick".
nlohmann::json diagnostics_json(const std::vector<Mark>& marks,
                                const std::vector<std::string_view>& lines);

// The hover's text for line `line` (0-based): the details of every mark on it, as plain text;
// empty when none.
std::string hover_text(const std::vector<Mark>& marks, std::size_t line);

}  // namespace tarnwick::lsp
