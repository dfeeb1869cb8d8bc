/*
 * Lists the changed and untracked files of a working copy, less those the ignore patterns cover.
 * dirty_files runs git and hands the raw NUL-separated outputs to collect_dirty, which splits
 * them, tests each path against the patterns and converts the survivors for the report. Matching
 * comes before conversion, so patterns see git's own bytes and not the quoted form.
 */
#include "dirty-files.h"

#include "git.h"
#include "text.h"

namespace tarnwick {
namespace {

// Matches the whole path, its last component, or a leading directory. "build" covers "build",
// "src/build" and "build/a.o", but not "builder/a.o" (no slash after the prefix) or
// "src/build/a.o".
bool plain_matches(std::string_view pattern, std::string_view path) {
  if (path == pattern) return true;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == pattern) return true;
  return path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/';
}

// Every "*" stands for any run of characters, "/" included; the rest must match exactly and
// the pattern covers the whole path. Pieces are matched at their first occurrence.
bool wildcard_matches(std::string_view pattern, std::string_view path) {
  // "*.log" splits into "" and ".log": an empty piece marks a star at that end, or two stars in a
  // row, and constrains nothing.
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (;;) {
    const auto star = pattern.find('*', from);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(from));
      break;
    }
    pieces.push_back(pattern.substr(from, star - from));
    from = star + 1;
  }
  size_t pos = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    const auto at = path.find(pieces[i], pos);
    if (at == std::string_view::npos) return false;
    // Without a leading star the first piece must open the path.
    if (i == 0 && at != 0) return false;
    pos = at + pieces[i].size();
  }
  if (pattern.ends_with('*')) return true;
  // The loop found the last piece after all earlier ones, so an occurrence at the very end cannot
  // overlap them. "a*a" therefore rejects "a", since the second search starts at 1.
  return path.ends_with(pieces.back());
}

void collect_paths(std::string_view output, const std::vector<std::string>& patterns,
                   std::vector<std::string>& out) {
  size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\0', start);
    // A last path without a closing NUL is still taken.
    if (end == std::string_view::npos) end = output.size();
    const std::string_view path = output.substr(start, end - start);
    start = end + 1;
    if (path.empty()) continue;
    bool ignored = false;
    for (const auto& pattern : patterns) {
      if (pattern_matches(pattern, path)) {
        ignored = true;
        break;
      }
    }
    if (!ignored) out.push_back(path_for_report(path));
  }
}

void quote_byte(unsigned char byte, std::string& out) {
  static constexpr char kLetters[] = "abtnvfr";  // 0x07 to 0x0D
  if (byte == '"' || byte == '\\') {
    out += '\\';
    out += static_cast<char>(byte);
  } else if (byte >= 0x07 && byte <= 0x0D) {
    out += '\\';
    // 0x0A gives index 3, the letter n.
    out += kLetters[byte - 0x07];
  } else if (byte < 0x20 || byte >= 0x7F) {
    out += '\\';
    // Two, three and three bits, high to low: 0x1B becomes \033. The fixed three digits keep a
    // digit that follows in the name from being read as part of the escape.
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
  } else {
    out += static_cast<char>(byte);
  }
}

// False only when git says HEAD names no commit (a repository without commits).
bool has_commit(const std::string& folder, std::stop_token stop) {
  const auto head = git_bytes(folder, {"rev-parse", "-q", "--verify", "HEAD"}, std::move(stop));
  // Status 1 is the quiet --verify answer for a name that does not resolve. Any other failure
  // counts as having a commit, so the caller reports its original error.
  return head || head.failure().exit_code != 1;
}

}  // namespace

std::vector<std::string> ignore_patterns(std::string_view setting) {
  std::vector<std::string> patterns;
  size_t start = 0;
  for (;;) {
    const auto comma = setting.find(',', start);
    const auto piece = trim(setting.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // "a, ,b" gives "a" and "b"; an empty setting gives no patterns.
    if (!piece.empty()) patterns.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return patterns;
}

bool pattern_matches(std::string_view pattern, std::string_view path) {
  // One star switches off the component and directory rules: "b*d" covers "b1d" but not "b1d/x",
  // which does not end in "d".
  return pattern.find('*') == std::string_view::npos ? plain_matches(pattern, path)
                                                     : wildcard_matches(pattern, path);
}

std::string path_for_report(std::string_view bytes) {
  // Unchanged by sanitizing means the bytes were valid UTF-8 already; otherwise the whole name is
  // quoted byte by byte.
  if (sanitize_utf8(bytes) == bytes) return std::string(bytes);
  std::string out = "\"";
  for (const char c : bytes) quote_byte(static_cast<unsigned char>(c), out);
  out += '"';
  return out;
}

std::vector<std::string> collect_dirty(std::string_view diff_output,
                                       std::string_view untracked_output,
                                       const std::vector<std::string>& patterns) {
  // Nothing is merged: a path present in both outputs appears twice.
  std::vector<std::string> files;
  collect_paths(diff_output, patterns, files);
  collect_paths(untracked_output, patterns, files);
  return files;
}

// -z: paths as they are, NUL-separated, never quoted.
Result<std::vector<std::string>> dirty_files(const std::string& folder,
                                             const std::vector<std::string>& patterns,
                                             std::stop_token stop) {
  // ls-files first: outside a working copy it says so plainly.
  auto untracked = git_bytes(folder, {"ls-files", "-z", "--others", "--exclude-standard"}, stop);
  if (!untracked) return Error{untracked.error()};
  // "--": a file named HEAD must not make the revision ambiguous.
  auto diff = git_bytes(folder, {"diff", "--name-only", "-z", "HEAD", "--"}, stop);
  // A positive status means git ran and refused. HEAD is then checked, so that only a repository
  // without commits takes the fallback and other errors reach the caller.
  if (!diff && diff.failure().exit_code > 0 && !has_commit(folder, stop)) {
    // Without commits there is no HEAD to compare with; --cached then lists the whole index.
    diff = git_bytes(folder, {"diff", "--cached", "--name-only", "-z"}, stop);
  }
  if (!diff) return Error{diff.error()};
  return collect_dirty(diff.value(), untracked.value(), patterns);
}

}  // namespace tarnwick
