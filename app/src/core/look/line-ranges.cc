#include "line-ranges.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "dirty-files.h"
#include "git.h"

namespace tarnwick {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of(kHexDigits) == std::string_view::npos;
}

// Splits off the first line (without its "\n"); false at the end of the text.
bool next_line(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const auto end = text.find('\n');
  if (end == std::string_view::npos) {
    line = text;
    text = {};
  } else {
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  return true;
}

bool read_number(std::string_view& text, std::uint32_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// "-s[,c]" or "+s[,c]" as a hunk header writes it; a missing count is 1.
bool read_range(std::string_view& text, char sign, std::uint32_t& start, std::uint32_t& count) {
  if (text.empty() || text.front() != sign) return false;
  text.remove_prefix(1);
  if (!read_number(text, start)) return false;
  count = 1;
  if (!text.empty() && text.front() == ',') {
    text.remove_prefix(1);
    if (!read_number(text, count)) return false;
  }
  return true;
}

// "@@ -s,c +s,c @@ …"
bool read_hunk_header(std::string_view line, BaseChange& change) {
  if (!line.starts_with("@@ ")) return false;
  line.remove_prefix(3);
  if (!read_range(line, '-', change.old_start, change.old_count)) return false;
  if (line.empty() || line.front() != ' ') return false;
  line.remove_prefix(1);
  return read_range(line, '+', change.new_start, change.new_count) && line.starts_with(" @@");
}

// A name as git writes it in a diff header: plain, or in double quotes with C escapes.
// `rest` is left after the name. std::nullopt when a quoted name is cut short.
std::optional<std::string> read_git_name(std::string_view& rest) {
  if (rest.empty() || rest.front() != '"') {
    std::string name(rest);
    rest = {};
    return name;
  }
  std::string out;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= rest.size()) return std::nullopt;
    const char e = rest[i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      default:
        if (e >= '0' && e <= '3' && i + 2 < rest.size()) {
          int value = 0;
          for (int k = 0; k < 3; ++k) {
            const char d = rest[i + static_cast<std::size_t>(k)];
            if (d < '0' || d > '7') return std::nullopt;
            value = value * 8 + (d - '0');
          }
          out.push_back(static_cast<char>(value));
          i += 2;
        } else {
          out.push_back(e);
        }
    }
  }
  return std::nullopt;
}

// The path after a "a/" or "b/" prefix in "--- "/"+++ " lines; git ends a plain name that
// holds a blank with a tab.
std::optional<std::string> header_path(std::string_view text, std::string_view prefix) {
  const bool quoted = text.starts_with('"');
  if (!quoted && text.ends_with('\t')) text.remove_suffix(1);
  auto name = read_git_name(text);
  if (!name || !name->starts_with(prefix)) return std::nullopt;
  return name->substr(prefix.size());
}

// "diff --git a/X b/X": the path when both names are the same (no rename or copy).
std::optional<std::string> diff_line_path(std::string_view rest) {
  if (rest.starts_with('"')) {
    auto old_name = read_git_name(rest);
    if (!old_name || !rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    auto new_name = read_git_name(rest);
    if (!new_name || !old_name->starts_with("a/") || !new_name->starts_with("b/") ||
        old_name->substr(2) != new_name->substr(2))
      return std::nullopt;
    return new_name->substr(2);
  }
  if (rest.size() < 5 || (rest.size() - 5) % 2 != 0) return std::nullopt;
  const std::size_t length = (rest.size() - 5) / 2;
  const std::string_view a = rest.substr(0, 2 + length);
  const std::string_view b = rest.substr(3 + length);
  if (!a.starts_with("a/") || !b.starts_with("b/") || rest[2 + length] != ' ' ||
      a.substr(2) != b.substr(2))
    return std::nullopt;
  return std::string(a.substr(2));
}

// One "diff --git" section of the output while it is read.
struct FileSection {
  std::optional<std::string> path;
  std::string base;          // all zeros for a file the reference does not have
  bool whole = false;        // renamed, copied, binary, a submodule
  bool new_or_gone = false;  // added to the index, or deleted
  std::vector<Hunk> hunks;
  std::vector<BaseChange> changes;
};

// "index <old>..<new>[ <mode>]"
void read_index_line(std::string_view rest, FileSection& section) {
  const auto dots = rest.find("..");
  if (dots == std::string_view::npos) return;
  section.base = std::string(rest.substr(0, dots));
  const auto blank = rest.find(' ', dots);
  if (blank != std::string_view::npos && rest.substr(blank + 1) == "160000") section.whole = true;
}

// A new file reads as lines inserted into an empty version, a deleted one as all its lines
// removed: that is how git's merge sees them too (the same new file on both sides merges, a
// change against a deletion does not).
void read_section_header(std::string_view line, FileSection& section) {
  if (line.starts_with("rename from ") || line.starts_with("copy from ") ||
      line.starts_with("Binary files ") || line.starts_with("GIT binary patch") ||
      line.starts_with("similarity index") || line.starts_with("dissimilarity index")) {
    section.whole = true;
  } else if (line.starts_with("new file mode") || line.starts_with("deleted file mode")) {
    section.new_or_gone = true;
    if (line.ends_with(" 160000")) section.whole = true;
  } else if (line.starts_with("rename to ") || line.starts_with("copy to ")) {
    section.whole = true;
    std::string_view rest = line.substr(line.find(" to ") + 4);
    if (auto name = read_git_name(rest)) section.path = std::move(name);
  } else if (line.starts_with("index ")) {
    read_index_line(line.substr(6), section);
  } else if (line.starts_with("--- ")) {
    // A deleted file is named here only.
    if (auto path = header_path(line.substr(4), "a/")) section.path = std::move(path);
  } else if (line.starts_with("+++ ")) {
    if (auto path = header_path(line.substr(4), "b/")) section.path = std::move(path);
  } else if (line.starts_with("old mode ") || line.starts_with("new mode ")) {
    if (line.ends_with(" 160000")) section.whole = true;
  }
}

// The two sides of a hunk's body: its removed and its added lines, without their "-" and "+",
// each with its line break (the last one without it when the file ends without one).
struct HunkText {
  std::string removed;
  std::string added;
};

// Reads a hunk's body from `diff`: exactly `old_count` removed and `new_count` added lines,
// each maybe followed by "\ No newline at end of file". Counting, not guessing from the first
// character, keeps a removed line "-- a/x" from reading as a header.
HunkText read_hunk_body(std::string_view& diff, std::uint32_t old_count, std::uint32_t new_count) {
  HunkText text;
  std::uint32_t removed_seen = 0, added_seen = 0;
  std::string* last = nullptr;
  std::string_view peek = diff;
  std::string_view body;
  while (next_line(peek, body)) {
    if (body.starts_with('\\')) {
      if (last != nullptr && !last->empty() && last->back() == '\n') last->pop_back();
      diff = peek;
      continue;
    }
    if (removed_seen == old_count && added_seen == new_count) break;
    if (body.starts_with('-') && removed_seen < old_count) {
      ++removed_seen;
      last = &text.removed;
    } else if (body.starts_with('+') && added_seen < new_count) {
      ++added_seen;
      last = &text.added;
    } else {
      break;
    }
    last->append(body.substr(1));
    last->push_back('\n');
    diff = peek;
  }
  return text;
}

// Every file section of a diff, in order. Fingerprints are made only when `key` is given.
std::vector<FileSection> read_sections(std::string_view diff, std::string_view key) {
  std::vector<FileSection> sections;
  std::string_view line;
  while (next_line(diff, line)) {
    if (line.starts_with("diff --git ")) {
      sections.emplace_back().path = diff_line_path(line.substr(11));
      continue;
    }
    if (sections.empty()) continue;
    FileSection& section = sections.back();
    BaseChange change;
    if (!read_hunk_header(line, change)) {
      read_section_header(line, section);
      continue;
    }
    const HunkText text = read_hunk_body(diff, change.old_count, change.new_count);
    if (section.hunks.size() > kMaxHunksPerFile) continue;
    Hunk hunk{change.old_start, change.old_count, {}};
    if (!key.empty()) hunk.fingerprint = hunk_fingerprint(key, text.removed, text.added);
    section.hunks.push_back(std::move(hunk));
    section.changes.push_back(change);
  }
  return sections;
}

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_hex(text);
}

bool is_null_id(std::string_view id) {
  return id.find_first_not_of('0') == std::string_view::npos;
}

std::string fingerprint_key(std::string_view rev_list_output) {
  std::set<std::string> ids;
  std::string_view line;
  while (next_line(rev_list_output, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (is_object_id(line)) ids.emplace(line);
  }
  std::string key;
  for (const auto& id : ids) {
    key += id;
    key += '\n';
  }
  return key;
}

std::string hunk_fingerprint(std::string_view key, std::string_view removed,
                             std::string_view added) {
  // The removed text's length first: no split of one text into two gives the same message.
  std::string message = std::to_string(removed.size()) + "\n";
  message += removed;
  message += added;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
       &length);
  return to_hex(digest.data(), std::min<std::size_t>(8, length));
}

// The hunks must be the ones git's merge sees: merge-ort diffs with the histogram algorithm,
// no indent heuristic, and hunks never joined across unchanged lines.
std::vector<std::string> ranges_diff_args(const std::string& reference) {
  return {"-c",
          "core.quotePath=false",
          "diff",
          "-U0",
          "--inter-hunk-context=0",
          "--no-color",
          "--no-ext-diff",
          "--no-textconv",
          "--full-index",
          "--no-renames",
          "--no-relative",
          "--src-prefix=a/",
          "--dst-prefix=b/",
          "--diff-algorithm=histogram",
          "--no-indent-heuristic",
          reference};
}

LineMap parse_ranges_diff(std::string_view diff, std::string_view key) {
  LineMap out;
  for (FileSection& section : read_sections(diff, key)) {
    // An empty file added or deleted has no lines to tell by.
    const bool empty_new_or_gone = section.new_or_gone && section.hunks.empty();
    // The null id stands for "not in the reference" only for a new file.
    const bool base_known =
        is_object_id(section.base) && (section.new_or_gone || !is_null_id(section.base));
    if (section.path && !section.whole && !empty_new_or_gone && base_known &&
        section.hunks.size() <= kMaxHunksPerFile) {
      out[path_for_report(*section.path)] =
          FileLines{std::move(section.base), std::move(section.hunks)};
    }
  }
  return out;
}

std::vector<BaseChange> parse_base_diff(std::string_view diff) {
  auto sections = read_sections(diff, {});
  if (sections.empty() || sections.front().whole) return {};
  return std::move(sections.front().changes);
}

std::string read_fingerprint_key(const std::string& folder, std::stop_token stop) {
  return fingerprint_key(git(folder, {"rev-list", "--max-parents=0", "HEAD"}, std::move(stop)));
}

LineMap line_ranges(const std::string& folder, const std::vector<std::string>& paths,
                    const std::string& reference, std::string_view key, std::stop_token stop) {
  if (paths.empty() || key.empty() || !is_object_id(reference)) return {};
  // Naming the paths spares git a look at every other file; past a few thousand, or when the
  // command line would grow long, the whole working copy is diffed instead.
  constexpr std::size_t kMostPathspecs = 2000;
  constexpr std::size_t kMostPathspecBytes = 256 * 1024;
  std::vector<std::string> args = ranges_diff_args(reference);
  std::size_t bytes = 0;
  // A path in its quoted form (not UTF-8, see path_for_report) names no file as it stands.
  bool all_plain = true;
  for (const auto& path : paths) {
    bytes += path.size() + 16;
    all_plain = all_plain && !path.starts_with('"');
  }
  args.emplace_back("--");
  if (all_plain && paths.size() <= kMostPathspecs && bytes <= kMostPathspecBytes) {
    for (const auto& path : paths) args.push_back(":(top,literal)" + path);
  }
  const auto diff = git_bytes(folder, args, std::move(stop));
  if (!diff) return {};
  LineMap all = parse_ranges_diff(diff.value(), key);
  const std::unordered_set<std::string_view> wanted(paths.begin(), paths.end());
  std::erase_if(all, [&](const auto& entry) { return !wanted.contains(entry.first); });
  return all;
}

void cap_lines(LineMap& lines) {
  std::size_t total = 2;  // {}
  for (auto it = lines.begin(); it != lines.end();) {
    nlohmann::json entry = nlohmann::json::object();
    entry["base"] = it->second.base;
    nlohmann::json hunks = nlohmann::json::array();
    for (const Hunk& h : it->second.hunks) hunks.push_back({h.start, h.count, h.fingerprint});
    entry["hunks"] = std::move(hunks);
    const std::size_t size = nlohmann::json(it->first)
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                 .size() +
                             1 + entry.dump().size() + (total > 2 ? 1 : 0);
    if (total + size > kMaxLinesBytes) {
      it = lines.erase(it);
      continue;
    }
    total += size;
    ++it;
  }
}

nlohmann::json lines_to_json(const LineMap& lines) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, file] : lines) {
    nlohmann::json hunks = nlohmann::json::array();
    for (const Hunk& h : file.hunks) hunks.push_back({h.start, h.count, h.fingerprint});
    out[path] = {{"base", file.base}, {"hunks", std::move(hunks)}};
  }
  return out;
}

LineMap lines_from_json(const nlohmann::json& value) {
  LineMap out;
  if (!value.is_object()) return out;
  const auto read_u32 = [](const nlohmann::json& v, std::uint32_t& to) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
      return false;
    const auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return false;
    to = static_cast<std::uint32_t>(n);
    return true;
  };
  for (const auto& [path, entry] : value.items()) {
    if (!entry.is_object()) continue;
    const auto base = entry.find("base");
    const auto hunks = entry.find("hunks");
    if (base == entry.end() || !base->is_string() || !is_object_id(base->get<std::string>()))
      continue;
    if (hunks == entry.end() || !hunks->is_array() || hunks->size() > kMaxHunksPerFile) continue;
    FileLines file{base->get<std::string>(), {}};
    bool good = true;
    for (const auto& h : *hunks) {
      Hunk hunk;
      if (!h.is_array() || h.size() != 3 || !read_u32(h[0], hunk.start) ||
          !read_u32(h[1], hunk.count) || !h[2].is_string() || (hunk.count > 0 && hunk.start == 0)) {
        good = false;
        break;
      }
      hunk.fingerprint = h[2].get<std::string>();
      file.hunks.push_back(std::move(hunk));
    }
    if (good) out.emplace(path, std::move(file));
  }
  return out;
}

}  // namespace tarnwick
