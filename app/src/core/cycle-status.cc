/*
 * Builds a CycleStatus from one peer answer and the user's own changed files, then words it as
 * menu lines, messages and JSON. read_status grades each shared path per teammate, and the
 * overlaps it yields go through OverlapTracker::update, which picks out what is new since its
 * previous call, then worth_telling, which drops the grades the user does not want to hear about,
 * then overlap_message. Cycles that learned nothing get their status from unreachable_status or
 * look_failed_status instead. State outlives a call in two places: the tracker's previous pairs,
 * which have no lock, and LatestStatus, whose mutex lets several threads set and read it.
 */
#include "cycle-status.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <string_view>
#include <unordered_set>

#include "text.h"
#include "title.h"

namespace tarnwick {
namespace {

// Peer data may have any shape, so a missing key and a value of another type both read as empty;
// testing is_string first keeps get from throwing.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "a", "a and b", "a, b and c".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator goes before the name and depends on whether that name is the last: of three
    // names, the second gets ", " and the third " and ".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// A sentence's first letter: the texts start lower-case to fit in other sentences.
std::string capitalized(std::string text) {
  // Changes ASCII letters alone, so a text that starts with a multi-byte UTF-8 character keeps its
  // bytes intact.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// "14:32" in local time, "2024-03-05 14:32" when not on the day of `now`.
std::string clock_text(std::int64_t ms, std::chrono::system_clock::time_point now) {
  const std::time_t then = static_cast<std::time_t>(ms / 1000);
  const std::time_t today = std::chrono::system_clock::to_time_t(now);
  std::tm then_tm{};
  std::tm today_tm{};
  // localtime_r writes into the caller's structs, so threads do not share a buffer; it returns
  // null for a time whose year does not fit, which shows as "?".
  if (localtime_r(&then, &then_tm) == nullptr || localtime_r(&today, &today_tm) == nullptr)
    return "?";
  // The day of the year repeats each year, so the year has to match as well.
  const bool same_day = then_tm.tm_year == today_tm.tm_year && then_tm.tm_yday == today_tm.tm_yday;
  std::array<char, 32> text{};
  const size_t n =
      std::strftime(text.data(), text.size(), same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &then_tm);
  return std::string(text.data(), n);
}

}  // namespace

// A missing grade entry counts as "same lines" through grade_of, and so does an overlap without
// teammates: doubt raises the grade instead of lowering it.
Grade Overlap::grade() const {
  for (std::size_t i = 0; i < teammates.size(); ++i) {
    if (grade_of(i).grade == Grade::kSameLines) return Grade::kSameLines;
  }
  return teammates.empty() ? Grade::kSameLines : Grade::kSameFile;
}

CycleStatus read_status(const LocalChanges& mine, const nlohmann::json& peers,
                        const GradingOptions& options) {
  CycleStatus status;
  // An answer without a usable list still counts as reachable, so this status is current, with no
  // teammates and a title for zero collisions.
  if (!peers.is_array()) {
    status.title = compute_title(0, 0);
    return status;
  }
  // The views point into mine.files, which outlives the set, so no path is copied for the lookups.
  const std::unordered_set<std::string_view> local(mine.files.begin(), mine.files.end());
  // path -> (teammate -> grade); a teammate who lists a path twice counts once.
  std::map<std::string, std::map<std::string, FileGrade>> shared;
  for (const auto& peer : peers) {
    if (!peer.is_object()) continue;
    Teammate teammate{text_member(peer, "user"), text_member(peer, "branch"), {}};
    const auto peer_lines = peer.find("lines");
    const LineMap their_lines = peer_lines != peer.end() ? lines_from_json(*peer_lines) : LineMap{};
    const auto peer_files = peer.find("files");
    if (peer_files != peer.end() && peer_files->is_array()) {
      // This peer's grade of each shared path; a path listed twice is graded once.
      std::map<std::string_view, Grade> graded_here;
      for (const auto& path : *peer_files) {
        if (!path.is_string()) continue;
        // A reference into `peers`, not a copy: the string_view keys of graded_here need the text
        // to stay in place until this peer is done.
        const auto& text = path.get_ref<const std::string&>();
        // Added before the local check, so the teammate's file count covers paths the user has not
        // touched, repeats included.
        teammate.files.push_back(text);
        if (!local.contains(text)) continue;
        auto here = graded_here.find(text);
        if (here == graded_here.end()) {
          const auto my_entry = mine.lines.find(text);
          const auto their_entry = their_lines.find(text);
          // A null pointer stands for a side that gave no line ranges for this path.
          FileGrade grade = grade_file(
              my_entry == mine.lines.end() ? nullptr : &my_entry->second,
              their_entry == their_lines.end() ? nullptr : &their_entry->second, options.map_base);
          // The plain grade is copied out here, before the full one is moved into `shared`.
          here = graded_here.emplace(text, grade.grade).first;
          // A name listed twice keeps its first grade.
          shared[text].emplace(teammate.name, std::move(grade));
        }
        // Outside the first-time branch, so repeats count. If one teammate lists a.c twice at
        // "same lines" and another lists it once at "same file", this gives three collisions, two
        // of them same-line, but a single overlap with two teammates.
        ++status.collisions;
        if (here->second == Grade::kSameLines) ++status.same_line_collisions;
      }
    }
    status.teammates.push_back(std::move(teammate));
  }
  // Both maps iterate in key order, which is what gives the overlaps their order by path and each
  // teammate list its sorted names without repeats. Names and grades are pushed together so that
  // their indexes match.
  for (auto& [path, graded] : shared) {
    Overlap overlap{path, {}, {}};
    for (auto& [name, grade] : graded) {
      overlap.teammates.push_back(name);
      overlap.grades.push_back(std::move(grade));
    }
    status.overlaps.push_back(std::move(overlap));
  }
  // The option changes the title alone; both counts stay in the status.
  status.title =
      compute_title(options.count_same_lines_only ? status.same_line_collisions : status.collisions,
                    status.teammates.size());
  return status;
}

CycleStatus unreachable_status(std::string why) {
  CycleStatus status;
  status.title = kTitleUnreachable;
  status.reachable = false;
  status.board_failure = std::move(why);
  return status;
}

// `reachable` stays true because the board was never asked. current() turns false only through
// look_failure, so `why` must not be empty.
CycleStatus look_failed_status(std::string why) {
  CycleStatus status;
  status.title = kTitleUnreachable;
  status.look_failure = std::move(why);
  return status;
}

// Compares against the pairs of the previous call alone. An empty list therefore wipes the memory,
// and the next call reports each of its pairs as news.
std::vector<Overlap> OverlapTracker::update(const std::vector<Overlap>& overlaps) {
  std::map<std::pair<std::string, std::string>, Grade> current;
  std::vector<Overlap> fresh;
  for (const Overlap& overlap : overlaps) {
    Overlap news{overlap.path, {}, {}};
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      auto pair = std::make_pair(overlap.path, overlap.teammates[i]);
      const auto before = previous_.find(pair);
      // A rise to "same lines" is news, a drop to "same file" is not, but the drop is still
      // recorded. A pair graded same file, same lines, same file, same lines over four calls is
      // news in the first, second and fourth.
      const bool is_news = before == previous_.end() || (grade.grade == Grade::kSameLines &&
                                                         before->second != Grade::kSameLines);
      if (is_news) {
        news.teammates.push_back(overlap.teammates[i]);
        news.grades.push_back(grade);
      }
      current.emplace(std::move(pair), grade.grade);
    }
    if (!news.teammates.empty()) fresh.push_back(std::move(news));
  }
  // Replaced, not merged: a pair absent from this call is forgotten, so it counts as news when it
  // returns.
  previous_ = std::move(current);
  return fresh;
}

std::vector<Overlap> worth_telling(const std::vector<Overlap>& fresh, bool same_file_too) {
  std::vector<Overlap> out;
  for (const Overlap& overlap : fresh) {
    Overlap kept{overlap.path, {}, {}};
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      if (grade.grade != Grade::kSameLines && !same_file_too) continue;
      kept.teammates.push_back(overlap.teammates[i]);
      kept.grades.push_back(grade);
    }
    // A path whose teammates were all filtered out is dropped, so a message built from the result
    // does not name a file with nobody on it.
    if (!kept.teammates.empty()) out.push_back(std::move(kept));
  }
  return out;
}

namespace {

// The file's grade in words for a message: the first teammate whose changes meet the user's,
// else the first teammate's.
std::string file_grade_text(const Overlap& overlap) {
  for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
    if (overlap.grade_of(i).grade == Grade::kSameLines) return grade_text(overlap.grade_of(i));
  }
  return overlap.teammates.empty() ? std::string() : grade_text(overlap.grade_of(0));
}

}  // namespace

std::string overlap_message(const std::vector<Overlap>& overlaps) {
  std::vector<std::string> words;
  // One entry per overlap, in the same order, because the other overload pairs words and paths by
  // index.
  for (const Overlap& overlap : overlaps) words.push_back(file_grade_text(overlap));
  return overlap_message(overlaps, words);
}

std::string overlap_message(const std::vector<Overlap>& overlaps,
                            const std::vector<std::string>& grade_words) {
  if (overlaps.empty()) return {};
  const auto path_with_grade = [&](std::size_t i) {
    return i < grade_words.size() && !grade_words[i].empty()
               ? overlaps[i].path + " (" + grade_words[i] + ")"
               : overlaps[i].path;
  };
  std::vector<std::string> names;
  for (const Overlap& overlap : overlaps)
    names.insert(names.end(), overlap.teammates.begin(), overlap.teammates.end());
  // Names are sorted within one overlap but not across several, and std::unique removes only
  // neighbours that are equal, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Three names are written out; four become two names and "2 others". The count is thus at least
  // two and the plural fits.
  if (names.size() > 3) {
    const size_t others = names.size() - 2;
    names.resize(2);
    names.push_back(std::to_string(others) + " others");
  }
  const std::string who = join_names(names);
  const bool one = names.size() == 1;
  const std::string verb = one ? " is also changing " : " are also changing ";
  if (overlaps.size() == 1) return who + verb + path_with_grade(0);

  std::vector<std::string> shown;
  // With three files, two are named and "1 more" follows; with two, both are named and nothing is
  // added.
  for (size_t i = 0; i < overlaps.size() && i < 2; ++i) shown.push_back(path_with_grade(i));
  if (overlaps.size() > 2) shown.push_back(std::to_string(overlaps.size() - 2) + " more");
  return who + verb + std::to_string(overlaps.size()) + " of your files: " + join_names(shown);
}

std::string notification_body(std::string_view text) {
  return shorten_middle(text, kNotificationChars, kMenuLineChars);
}

std::vector<std::string> overlap_menu_lines(const std::vector<Overlap>& overlaps) {
  constexpr size_t kShown = 5;
  // Who and how: "bob (same lines 40–52), eve (other lines)".
  constexpr size_t kNamesChars = 48;
  std::vector<std::string> lines;
  for (size_t i = 0; i < overlaps.size() && i < kShown; ++i) {
    std::string names;
    for (size_t j = 0; j < overlaps[i].teammates.size(); ++j) {
      if (j > 0) names += ", ";
      names += overlaps[i].teammates[j] + " (" + grade_text(overlaps[i].grade_of(j)) + ")";
    }
    // Names are shortened before the path because the path gets what they leave: 80 minus 3 for
    // the dash and its spaces minus at most 48, so at least 29 characters.
    names = shorten_end(names, kNamesChars);
    const std::string_view path = overlaps[i].path;
    const auto slash = path.rfind('/');
    // The slash is counted with the file name, so "src/parser.c" keeps a tail of 9 characters,
    // "/parser.c". A path without a slash counts whole.
    const size_t name_chars =
        count_chars(slash == std::string_view::npos ? path : path.substr(slash));
    lines.push_back(shorten_middle(path, kMenuLineChars - 3 - count_chars(names), name_chars) +
                    " \u2014 " + names);
  }
  if (overlaps.size() > kShown) {
    const size_t more = overlaps.size() - kShown;
    lines.push_back("and " + std::to_string(more) + (more == 1 ? " more file" : " more files"));
  }
  return lines;
}

std::vector<std::string> status_menu_lines(const CycleStatus& status,
                                           std::chrono::system_clock::time_point now) {
  std::vector<std::string> lines;
  // Tested before `reachable`, which a failed look leaves true.
  if (!status.look_failure.empty()) {
    lines.push_back(shorten_middle(capitalized(status.look_failure), kMenuLineChars));
  } else if (!status.reachable) {
    lines.push_back(
        shorten_middle(capitalized(status.board_failure.empty() ? "the board cannot be reached"
                                                                : status.board_failure),
                       kMenuLineChars));
  }
  if (!status.current()) {
    // Without an earlier answer, or with one that had no overlaps, the reason stands alone and no
    // "Last known" heading appears above an empty list.
    if (status.known_at_ms == 0 || status.overlaps.empty()) return lines;
    lines.push_back("Last known at " + clock_text(status.known_at_ms, now) + ":");
  }
  for (std::string& line : overlap_menu_lines(status.overlaps)) lines.push_back(std::move(line));
  return lines;
}

nlohmann::ordered_json status_to_json(const CycleStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["title"] = status.title;
  out["reachable"] = status.reachable;
  if (!status.look_failure.empty()) out["look_failure"] = status.look_failure;
  if (status.known_at_ms > 0) out["known_at"] = status.known_at_ms;
  nlohmann::ordered_json teammates = nlohmann::ordered_json::array();
  for (const Teammate& teammate : status.teammates) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = teammate.name;
    entry["branch"] = teammate.branch;
    entry["files"] = teammate.files.size();
    teammates.push_back(std::move(entry));
  }
  out["teammates"] = std::move(teammates);
  nlohmann::ordered_json overlaps = nlohmann::ordered_json::array();
  std::size_t same_lines = 0;
  for (const Overlap& overlap : status.overlaps) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["path"] = overlap.path;
    entry["teammates"] = overlap.teammates;
    entry["grade"] = grade_name(overlap.grade());
    // Counts files, while same_line_collisions counts listings: one file that two teammates change
    // on the user's lines adds one here and two there.
    if (overlap.grade() == Grade::kSameLines) ++same_lines;
    nlohmann::ordered_json shares = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      // Each inner pair starts with a string, so nlohmann::json builds an object from the list,
      // not an array of arrays.
      shares.push_back({{"name", overlap.teammates[i]},
                        {"grade", grade_name(grade.grade)},
                        {"text", grade_text(grade)}});
    }
    entry["shares"] = std::move(shares);
    overlaps.push_back(std::move(entry));
  }
  out["overlaps"] = std::move(overlaps);
  out["same_lines"] = same_lines;
  out["collisions"] = status.collisions;
  out["changed"] = status.changed;
  if (!status.reachable) out["board_failure"] = status.board_failure;
  return out;
}

void LatestStatus::set(CycleStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  // Advances even when an equal status is set, so a reader can tell a new cycle from one it has
  // already seen.
  ++cycles_;
  if (listener_) listener_();
}

// Copies both under one lock, so the number belongs to the status returned with it.
std::pair<CycleStatus, std::uint64_t> LatestStatus::get() const {
  std::lock_guard lock(mu_);
  return {status_, cycles_};
}

// Has its own counter, so a check does not look like a new cycle, but it wakes the same listener.
void LatestStatus::set_upstream(UpstreamReport report) {
  std::lock_guard lock(mu_);
  upstream_ = std::move(report);
  ++checks_;
  if (listener_) listener_();
}

void LatestStatus::on_change(std::function<void()> listener) {
  // Waits for a listener that is running in a setter, since setters hold this lock during the
  // call.
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::pair<UpstreamReport, std::uint64_t> LatestStatus::upstream() const {
  std::lock_guard lock(mu_);
  return {upstream_, checks_};
}

}  // namespace tarnwick
