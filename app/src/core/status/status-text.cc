/*
 * Turns status values into the text people read, from small pieces up to whole messages.
 * grade_text words one teammate's grade, share_words and teammate_words add how the file is
 * shared, and the overlap, menu and check functions join those pieces into sentences and lines.
 * panel_view and status_summary sit on top and choose which of them fit a cycle. Nothing here
 * keeps state: each function builds its result from its arguments alone, apart from the local time
 * zone that clock_text reads.
 */
#include "status-text.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "text.h"

namespace tarnwick {
namespace {

// "a", "a and b", "a, b and c".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name takes " and ", so three names give "a", then ", b", then " and c".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// A sentence's first letter: the texts start lower-case to fit in other sentences.
std::string capitalized(std::string text) {
  // Only an ASCII lower-case letter changes. A first byte of a multi-byte UTF-8 character is
  // outside a–z and stays whole.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string span_text(const LineSpan& span) {
  // A span of one line is a bare number, "3"; a longer one joins both ends with an en dash,
  // "40–52".
  if (span.first == span.last) return std::to_string(span.first);
  return std::to_string(span.first) + "\u2013" + std::to_string(span.last);
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "a", "a and b", "a, b and 2 more".
std::string short_list(const std::vector<std::string>& items, std::size_t shown) {
  std::string out;
  const std::size_t n = std::min(items.size(), shown);
  for (std::size_t i = 0; i < n; ++i) {
    // " and " is kept for the true last item. When some are left out, the comma stays here and the
    // tail below brings the " and ": four items with two shown give "a, b" and then " and 2 more".
    if (i > 0) out += (i + 1 == n && items.size() <= shown) ? " and " : ", ";
    out += items[i];
  }
  if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

// Why the peer query got no answer, as a clause.
std::string why_no_answer(const CycleStatus& status) {
  // The board's own failure text is more exact, so the general sentence stands in only when there
  // is none.
  return status.board_failure.empty() ? std::string(kBoardUnreachable) : status.board_failure;
}

}  // namespace

std::string clock_text(std::chrono::system_clock::time_point at,
                       std::chrono::system_clock::time_point now) {
  const std::time_t then = std::chrono::system_clock::to_time_t(at);
  const std::time_t today = std::chrono::system_clock::to_time_t(now);
  std::tm then_tm{};
  std::tm today_tm{};
  // Both times go through local time, so "the same day" means the local calendar day. If either
  // cannot be converted, a "?" takes the place of the time.
  if (localtime_r(&then, &then_tm) == nullptr || localtime_r(&today, &today_tm) == nullptr)
    return "?";
  // The day of the year repeats every year, so the year has to match as well.
  const bool same_day = then_tm.tm_year == today_tm.tm_year && then_tm.tm_yday == today_tm.tm_yday;
  std::array<char, 32> text{};
  const size_t n =
      std::strftime(text.data(), text.size(), same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &then_tm);
  // strftime returns the length without the terminator; the longer form takes 16 characters for a
  // four-digit year and fits the 32.
  return std::string(text.data(), n);
}

// The grade decides first. The basis matters only for what is left after the two early returns,
// where it tells how the same lines were established; kLines alone goes on to list spans.
std::string grade_text(const FileGrade& grade) {
  if (grade.grade == Grade::kVersionsDiffer) return "on a commit you don't have";
  // Within the same-file grade, any entry in same_changes is enough to call it the same change.
  if (grade.grade == Grade::kSameFile)
    return grade.same_changes.empty() ? "other lines" : "same change as yours";
  switch (grade.basis) {
    case GradeBasis::kWholeFile:
      return "same lines, whole file";
    case GradeBasis::kVersionsDiffer:
      return "on a commit you don't have";
    case GradeBasis::kBothNew:
      return "same lines, new file";
    case GradeBasis::kLines:
      break;
  }
  constexpr std::size_t kShown = 3;
  std::string text = "same lines";
  const std::size_t shown = std::min(grade.spans.size(), kShown);
  for (std::size_t i = 0; i < shown; ++i) {
    text += i == 0 ? " " : (i + 1 == shown && grade.spans.size() <= kShown ? " and " : ", ");
    text += span_text(grade.spans[i]);
  }
  if (grade.spans.size() > kShown)
    text += " and " + std::to_string(grade.spans.size() - kShown) + " more";
  if (grade.bases_differ) text += ", versions differ there";
  return text;
}

std::string share_words(const FileGrade& grade) {
  std::string words;
  if (!grade.their_path.empty()) words += "as " + grade.their_path;
  // The comma is needed only after a path: "as old.c, in commits not pushed yet".
  if (grade.unpushed) words += std::string(words.empty() ? "" : ", ") + "in commits not pushed yet";
  return words;
}

std::string teammate_words(const std::string& name, const FileGrade& grade) {
  const std::string share = share_words(grade);
  // The separator follows what share_words starts with: a path reads on after a space, "bob as
  // old.c", while the unpushed note alone needs a comma, "bob, in commits not pushed yet".
  return name + (share.empty() ? "" : (grade.their_path.empty() ? ", " : " ") + share) + " (" +
         grade_text(grade) + ")";
}

std::string teammate_grades(const Overlap& overlap) {
  std::string who;
  for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
    if (i > 0) who += ", ";
    // A teammate and their grade are matched by position, so the index must be that of
    // overlap.teammates, in its unsorted order.
    who += teammate_words(overlap.teammates[i], overlap.grade_of(i));
  }
  return who;
}

namespace {

// One teammate's grade of a file with how they share it: "same lines 40–52", "same lines
// 40–52, in commits not pushed yet".
std::string grade_words(const FileGrade& grade) {
  const std::string share = share_words(grade);
  return grade_text(grade) + (share.empty() ? "" : ", " + share);
}

// Each teammate's grade of the file: "same lines 40–52" for one, "bob: same lines 40–52; eve:
// other lines" for several.
std::string file_grades_text(const Overlap& overlap) {
  const auto& names = overlap.teammates;
  // A single teammate is already named by the sentence around this text, so only the grade is
  // given. With no teammates the loop below adds nothing and the result is empty.
  if (names.size() == 1) return grade_words(overlap.grade_of(0));
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += "; ";
    text += names[i] + ": " + grade_words(overlap.grade_of(i));
  }
  return text;
}

}  // namespace

std::string overlap_message(const std::vector<Overlap>& overlaps) {
  if (overlaps.empty()) return {};
  const auto path_with_grade = [&](std::size_t i) {
    const std::string words = file_grades_text(overlaps[i]);
    // Empty words would leave "()" after the path, so the path then stands alone.
    return words.empty() ? overlaps[i].path : overlaps[i].path + " (" + words + ")";
  };
  std::vector<std::string> names;
  for (const Overlap& overlap : overlaps)
    names.insert(names.end(), overlap.teammates.begin(), overlap.teammates.end());
  // std::unique drops only neighbouring duplicates, so the sort must come first. It makes a
  // teammate who shares several files count once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Up to three names are written out. Five become the first two and "3 others"; the smallest
  // shortened case is four names, giving "2 others", so the plural always fits.
  if (names.size() > 3) {
    const size_t others = names.size() - 2;
    names.resize(2);
    names.push_back(std::to_string(others) + " others");
  }
  const std::string who = join_names(names);
  // Shortening leaves three entries, so this is still true only for one real person.
  const bool one = names.size() == 1;
  const std::string verb = one ? " is also changing " : " are also changing ";
  if (overlaps.size() == 1) return who + verb + path_with_grade(0);

  std::vector<std::string> shown;
  for (size_t i = 0; i < overlaps.size() && i < 2; ++i) shown.push_back(path_with_grade(i));
  // Five overlaps read "5 of your files: x, y and 3 more": the count covers all of them, and the
  // remainder joins the list as if it were a last name.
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
    // Names and grades are cut first, to 48 characters, because the path gets whatever room they
    // leave.
    const std::string names = shorten_end(teammate_grades(overlaps[i]), kNamesChars);
    const std::string_view path = overlaps[i].path;
    const auto slash = path.rfind('/');
    // The file name is measured with its slash, so "src/parser.c" asks for the 9 characters of
    // "/parser.c" to be kept.
    const size_t name_chars =
        count_chars(slash == std::string_view::npos ? path : path.substr(slash));
    // The 3 is the " — " between the parts. Names of 24 characters leave the path 80 - 3 - 24 =
    // 53, and names at their limit of 48 still leave 29. The counts are in characters, not bytes,
    // since both parts may hold UTF-8.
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
  // A failed look outranks an unreachable board, so at most one reason is shown.
  if (!status.look_failure.empty()) {
    lines.push_back(shorten_middle(capitalized(status.look_failure), kMenuLineChars));
  } else if (!status.reachable) {
    lines.push_back(shorten_middle(capitalized(why_no_answer(status)), kMenuLineChars));
  }
  if (!status.current()) {
    // A zero time means nothing was ever known. Then, or with no overlaps to list, the reason
    // stands alone without a "Last known" heading.
    if (status.known_at_ms == 0 || status.overlaps.empty()) return lines;
    lines.push_back("Last known at " +
                    clock_text(std::chrono::system_clock::time_point(
                                   std::chrono::milliseconds(status.known_at_ms)),
                               now) +
                    ":");
  }
  // The returned vector lives until the loop ends, so its strings can be moved out.
  for (std::string& line : overlap_menu_lines(status.overlaps)) lines.push_back(std::move(line));
  return lines;
}

PanelView panel_view(const CycleStatus& status, bool notify,
                     std::chrono::system_clock::time_point now) {
  PanelView view{status.title, status_menu_lines(status, now), {}};
  // Built from the fresh overlaps, while the menu lines use all of them. The text is not cut here;
  // notification_body does that as a separate step.
  if (notify) view.notification = overlap_message(status.fresh);
  return view;
}

std::string status_summary(const CycleStatus& status) {
  // The order of these tests is the order of importance, the same as in status_menu_lines: a
  // failure hides overlaps, and overlaps hide the teammate count.
  if (!status.look_failure.empty()) return capitalized(status.look_failure) + ".";
  if (!status.reachable) return capitalized(why_no_answer(status)) + ".";
  if (!status.overlaps.empty()) return overlap_message(status.overlaps);
  if (!status.teammates.empty())
    return plural(status.teammates.size(), "teammate", "teammates") + " active, no overlap";
  return "No teammates active";
}

std::string check_line(const Overlap& shared, bool with_grades) {
  const std::string grades = file_grades_text(shared);
  const auto& names = shared.teammates;
  // Unlike overlap_message, this names every teammate in the overlap's own order, without sorting
  // or shortening.
  std::string line = shared.path + ": " + join_names(names) + (names.size() == 1 ? " is" : " are") +
                     " changing it too";
  if (with_grades && !names.empty()) line += " (" + grades + ")";
  return line;
}

std::string upstream_conflict_message(const UpstreamReport& report) {
  if (report.conflicts.empty()) return {};
  std::vector<const UpstreamCommit*> touching;
  for (const UpstreamCommit& commit : report.commits) {
    for (const std::string& file : commit.files) {
      // The binary search needs report.conflicts sorted. It also needs names in the same form on
      // both sides, as commit.files is compared byte for byte.
      if (std::binary_search(report.conflicts.begin(), report.conflicts.end(), file)) {
        touching.push_back(&commit);
        // One match is enough; without the break a commit touching two conflicting files would
        // count as two.
        break;
      }
    }
  }
  std::string text = report.upstream + " has ";
  // Conflicts may exist while none of the listed commits names a conflicting file; the sentence
  // then says "changes" and leaves out the author.
  text += touching.empty() ? std::string("changes") : plural(touching.size(), "commit", "commits");
  text += " that would conflict with your changes in " + short_list(report.conflicts, 2);
  // The newest of them says whose work it is.
  if (!touching.empty())
    text += " (" + touching.front()->author + ": " + touching.front()->subject + ")";
  return text;
}

std::vector<std::string> upstream_menu_lines(const UpstreamReport& report) {
  // A failure replaces everything else, including the note about files left out.
  if (!report.failure.empty()) return {"Upstream: " + report.failure};
  std::vector<std::string> lines;
  if (!report.conflicts.empty()) {
    lines.push_back(upstream_conflict_message(report));
  } else {
    constexpr std::size_t kShown = 3;
    for (std::size_t i = 0; i < report.commits.size() && i < kShown; ++i) {
      const UpstreamCommit& commit = report.commits[i];
      lines.push_back(report.upstream + ": " + commit.author + ": " + commit.subject + " (" +
                      short_list(commit.files, 2) + ")");
    }
    if (report.commits.size() > kShown) {
      lines.push_back("and " +
                      plural(report.commits.size() - kShown, "more commit", "more commits"));
    }
  }
  if (!report.left_out.empty()) {
    // The limit is in bytes and the integer division rounds it down to whole megabytes.
    lines.push_back("Upstream: left out, untracked and over " +
                    std::to_string(kLargestUntracked / (1024 * 1024)) +
                    " MB: " + short_list(report.left_out, 2));
  }
  return lines;
}

}  // namespace tarnwick
