/*
 * Turns a status into what an editor shows for one file. marks_for makes the marks, and from them
 * diagnostics_json builds the protocol's ranges and hover_text the text for one line. SinceBook
 * outlives a single look and supplies the time a teammate was first seen on the file. Marks count
 * lines from 1 but the protocol from 0, so both consumers convert.
 */
#include "diagnostics.h"

#include <algorithm>
#include <map>
#include <set>

#include "documents.h"
#include "status-text.h"

namespace tarnwick::lsp {
namespace {

std::string lines_text(LineSpan span) {
  if (span.first == span.last) return "line " + std::to_string(span.first);
  return "lines " + std::to_string(span.first) + "\u2013" + std::to_string(span.last);
}

// A teammate sharing the file, with their branch and grade.
struct Sharer {
  std::string name;
  std::string branch;
  FileGrade grade;
};

// Joins overlaps to teammates by name. If a name occurs twice, emplace keeps the first branch; a
// name without an entry gets an empty branch, which on_branch leaves out of the text.
std::vector<Sharer> sharers_of(const CycleStatus& status, const std::string& path) {
  std::map<std::string, std::string> branches;
  for (const Teammate& t : status.teammates) branches.emplace(t.name, t.branch);
  std::vector<Sharer> out;
  for (const Overlap& overlap : status.overlaps) {
    if (overlap.path != path) continue;
    // The index ties a name to its grade, so the two must be read with the same i.
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      Sharer sharer{overlap.teammates[i], {}, overlap.grade_of(i)};
      if (const auto branch = branches.find(sharer.name); branch != branches.end())
        sharer.branch = branch->second;
      out.push_back(std::move(sharer));
    }
  }
  return out;
}

std::string on_branch(const Sharer& t) {
  return t.branch.empty() ? std::string() : " (branch " + t.branch + ")";
}

// The upstream's conflict with the file, as one mark's message; empty when there is none.
std::string upstream_conflict(const std::optional<UpstreamReport>& upstream,
                              const std::string& path) {
  if (!upstream) return {};
  const auto& conflicts = upstream->conflicts;
  if (std::find(conflicts.begin(), conflicts.end(), path) == conflicts.end()) return {};
  std::vector<const UpstreamCommit*> touching;
  for (const UpstreamCommit& commit : upstream->commits) {
    if (std::find(commit.files.begin(), commit.files.end(), path) != commit.files.end())
      touching.push_back(&commit);
  }
  const std::string& branch = upstream->upstream;
  // The conflict list alone decides whether there is a message; the commits only add whose work it
  // is.
  if (touching.empty()) return branch + " has changes that would conflict with your changes here";
  // The newest commit names whose work it is.
  std::string text = branch + " has a commit that would conflict with your changes here: \"" +
                     touching.front()->subject + "\" by " + touching.front()->author;
  // The first commit is already named, so three touching commits read "(and 2 more commits)".
  if (touching.size() > 1)
    text += " (and " + std::to_string(touching.size() - 1) +
            (touching.size() == 2 ? " more commit)" : " more commits)");
  return text;
}

}  // namespace

void SinceBook::note(const std::string& work_tree, const StatusLook& look, Clock::time_point now) {
  std::set<std::tuple<std::string, std::string, std::string>> present;
  for (const Overlap& overlap : look.status.overlaps) {
    for (const std::string& name : overlap.teammates)
      present.emplace(work_tree, overlap.path, name);
  }
  // Only this work tree's entries are dropped; other trees keep their times. A teammate who leaves
  // a file and comes back later starts with a new time.
  std::erase_if(first_, [&](const auto& item) {
    return std::get<0>(item.first) == work_tree && !present.contains(item.first);
  });
  // emplace leaves an existing entry alone, which is what keeps the first time rather than the
  // latest.
  for (const auto& key : present) first_.emplace(key, now);
}

SinceBook::Clock::time_point SinceBook::since(const std::string& work_tree, const std::string& path,
                                              const std::string& name) const {
  const auto it = first_.find({work_tree, path, name});
  // marks_for tests for this epoch value and then leaves out the "since" line.
  return it == first_.end() ? Clock::time_point{} : it->second;
}

std::vector<Mark> marks_for(
    const StatusLook& look, const std::string& path,
    const std::function<LineSpan(LineSpan)>& to_buffer,
    const std::function<std::chrono::system_clock::time_point(const std::string&)>& since) {
  std::vector<Mark> marks;
  const CycleStatus& status = look.status;
  // A known_at_ms of 0 adds nothing; any other value is a time in milliseconds since the epoch and
  // is appended to each teammate's messages and details.
  const std::string stale = status.known_at_ms == 0
                                ? ""
                                : " (last known at " +
                                      utc_timestamp(std::chrono::system_clock::time_point(
                                          std::chrono::milliseconds(status.known_at_ms))) +
                                      ")";
  const LineSpan top{1, 1};
  for (const Sharer& t : sharers_of(status, path)) {
    // Built once per teammate and shared by all their marks, which lets hover_text recognise
    // repeats by comparing the text.
    std::string details = t.name + on_branch(t) + ": " + grade_text(t.grade);
    if (const auto first = since(t.name); first.time_since_epoch().count() != 0)
      details += "\nchanging this file since " + clock_text(first);
    details += std::string(t.grade.unpushed
                               ? "\nthe changes are in commits they have not pushed yet"
                               : "\nthe changes are in their working copy, not in a commit yet") +
               stale;
    const auto add = [&](LineSpan lines, Severity severity, std::string message) {
      marks.push_back({lines, severity, std::move(message) + stale, details});
    };
    if (t.grade.grade == Grade::kSameFile) {
      // When some changes are the same, the hints after this chain already mark the file, so the
      // general note is left out.
      if (t.grade.same_changes.empty())
        add(top, kInformation, t.name + " is changing other lines of this file" + on_branch(t));
    } else if (t.grade.grade == Grade::kVersionsDiffer) {
      add(top, kHint,
          t.name +
              " is changing this file on a commit you don't have (not even after a fetch); the "
              "lines cannot be compared" +
              on_branch(t));
    } else if (t.grade.basis == GradeBasis::kBothNew) {
      add(top, kWarning, t.name + " is adding this file too, with other contents" + on_branch(t));
    } else if (t.grade.basis == GradeBasis::kLines && !t.grade.spans.empty()) {
      for (const LineSpan span : t.grade.spans) {
        // Spans count lines of the base. If to_buffer moves 10 to 12 down by two, both the mark
        // and its message must say 12 to 14, the lines the user sees.
        const LineSpan here = to_buffer(span);
        add(here, kWarning, t.name + " is changing " + lines_text(here) + " too" + on_branch(t));
      }
    } else {
      add(top, kWarning,
          t.name + " is changing this file too; their lines are not known" + on_branch(t));
    }
    // Stands outside the chain because the same change can occur alongside any grade, so one
    // teammate may get warnings and hints together.
    for (const LineSpan span : t.grade.same_changes) {
      const LineSpan here = to_buffer(span);
      add(here, kHint, t.name + " made the same change to " + lines_text(here) + on_branch(t));
    }
  }
  if (const std::string upstream = upstream_conflict(look.upstream, path); !upstream.empty())
    marks.push_back({top, kWarning, upstream, upstream});
  return marks;
}

nlohmann::json diagnostics_json(const std::vector<Mark>& marks,
                                const std::vector<std::string_view>& lines) {
  nlohmann::json out = nlohmann::json::array();
  for (const Mark& mark : marks) {
    // Lines must be at least 1 here, as 0 would wrap around in the unsigned subtraction.
    const std::size_t first = mark.lines.first - 1;
    const std::size_t last = mark.lines.last - 1;
    const std::size_t end = last < lines.size() ? utf16_length(lines[last]) : 0;
    out.push_back({{"range",
                    {{"start", {{"line", first}, {"character", 0}}},
                     {"end", {{"line", last}, {"character", end}}}}},
                   {"severity", static_cast<int>(mark.severity)},
                   {"source", "tarnwick"},
                   {"message", mark.message}});
  }
  return out;
}

std::string hover_text(const std::vector<Mark>& marks, std::size_t line) {
  std::string text;
  std::set<std::string> shown;
  for (const Mark& mark : marks) {
    if (line + 1 < mark.lines.first || line + 1 > mark.lines.last) continue;
    // A teammate with several marks on this line appears once, in the place of the first one.
    if (!shown.insert(mark.details).second) continue;
    if (!text.empty()) text += "\n\n";
    text += mark.details;
  }
  return text;
}

}  // namespace tarnwick::lsp
