/*
 * Lists the changed paths of a working copy by running git twice and filtering the output lines.
 * dirty_files passes both outputs to collect_dirty, which drops each line that one of the ignore
 * patterns matches. pattern_matches chooses between the plain and the wildcard rule by whether the
 * pattern contains a star. Nothing is kept between calls.
 */
#include "dirty-files.h"

#include "git.h"
#include "text.h"

namespace tarnwick {
namespace {

bool plain_matches(std::string_view pattern, std::string_view path) {
  if (path == pattern) return true;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == pattern) return true;
  // A directory pattern needs a slash right after it: "src" covers "src/a.c" but not "src2/a.c".
  // The size test comes first so that the index is in range.
  return path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/';
}

// Every "*" stands for any run of characters, "/" included; the rest must match exactly and
// the pattern covers the whole path. Pieces are matched at their first occurrence.
bool wildcard_matches(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (;;) {
    const auto star = pattern.find('*', from);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(from));
      break;
    }
    // A star at either end leaves an empty piece there, which the matching loop skips.
    pieces.push_back(pattern.substr(from, star - from));
    from = star + 1;
  }
  size_t pos = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    const auto at = path.find(pieces[i], pos);
    if (at == std::string_view::npos) return false;
    // A non-empty first piece means the pattern does not begin with a star, so it must sit at the
    // very start.
    if (i == 0 && at != 0) return false;
    pos = at + pieces[i].size();
  }
  if (pattern.ends_with('*')) return true;
  // The first occurrence may not be the last: in "a.c.c" the piece ".c" is found at 1, yet the
  // path must end with it.
  return path.ends_with(pieces.back());
}

void collect_lines(std::string_view output, const std::vector<std::string>& patterns,
                   std::vector<std::string>& out) {
  size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    bool ignored = false;
    for (const auto& pattern : patterns) {
      if (pattern_matches(pattern, line)) {
        ignored = true;
        break;
      }
    }
    if (!ignored) out.emplace_back(line);
  }
}

}  // namespace

std::vector<std::string> ignore_patterns(std::string_view setting) {
  std::vector<std::string> patterns;
  size_t start = 0;
  for (;;) {
    const auto comma = setting.find(',', start);
    const auto piece = trim(setting.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) patterns.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return patterns;
}

bool pattern_matches(std::string_view pattern, std::string_view path) {
  return pattern.find('*') == std::string_view::npos ? plain_matches(pattern, path)
                                                     : wildcard_matches(pattern, path);
}

std::vector<std::string> collect_dirty(std::string_view diff_output,
                                       std::string_view untracked_output,
                                       const std::vector<std::string>& patterns) {
  std::vector<std::string> files;
  collect_lines(diff_output, patterns, files);
  collect_lines(untracked_output, patterns, files);
  return files;
}

std::vector<std::string> dirty_files(const std::string& folder,
                                     const std::vector<std::string>& patterns,
                                     std::stop_token stop) {
  // Comparing with HEAD covers staged and unstaged changes alike; files git does not track come
  // from the second command.
  const std::string diff = git(folder, {"diff", "--name-only", "HEAD"}, stop);
  const std::string untracked = git(folder, {"ls-files", "--others", "--exclude-standard"}, stop);
  return collect_dirty(diff, untracked, patterns);
}

}  // namespace tarnwick
