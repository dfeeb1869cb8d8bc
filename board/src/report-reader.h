#pragma once

#include <string_view>

#include "outcome.h"
#include "store.h"

namespace tarnwick::board {

// Reads a report body ({"branch", "files", "repo", "user"}, and "lines", "reference" and
// "unpushed" from apps that know the board has those features) straight into a Report, without
// building a JSON tree: reports are the most frequent request. The four members are required,
// each of its type; a missing or mistyped member, a repeated key, a repo, branch or path over its
// length limit, or a body that is not a JSON object is bad_request. "unpushed" is optional: a
// list of paths read by the rules of "files". "reference" is optional: a commit id (40 or 64
// lower-case hex digits). "lines" is optional: {path: {"base": blob id, "hunks": [[start,
// count, "fingerprint"], ...]}} for paths in files or unpushed, at most kMaxHunksPerFile hunks a
// file and kMaxLinesBytes in all. Anything else in an optional member is bad_request naming
// what is wrong. The entries of "lines" land in Report::lines, sorted by path. Other members are
// ignored; "user" is checked but not kept (the server names its members). A text or key holding
// U+0000 anywhere is bad_request naming its member: no store can keep one.
Outcome<Report> read_report(std::string_view body);

}  // namespace tarnwick::board
