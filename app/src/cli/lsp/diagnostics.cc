#include "diagnostics.h"

#include <array>
#include <ctime>
#include <set>

#include "documents.h"

namespace tarnwick::lsp {
namespace {

using Ordered = nlohmann::ordered_json;

std::string text_of(const Ordered& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Ordered& array_of(const Ordered& object, const char* key) {
  static const Ordered kEmpty = Ordered::array();
  if (!object.is_object()) return kEmpty;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

// [[first, last], …] as spans; malformed entries are left out.
std::vector<LineSpan> spans_of(const Ordered& list) {
  std::vector<LineSpan> spans;
  if (!list.is_array()) return spans;
  for (const Ordered& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned())
      continue;
    const auto first = pair[0].get<std::uint64_t>();
    const auto last = pair[1].get<std::uint64_t>();
    if (first == 0 || last < first || last > UINT32_MAX) continue;
    spans.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
  }
  return spans;
}

std::string lines_text(LineSpan span) {
  if (span.first == span.last) return "line " + std::to_string(span.first);
  return "lines " + std::to_string(span.first) + "\u2013" + std::to_string(span.last);
}

// "14:32" in local time, with the date when not today.
std::string clock_text(std::chrono::system_clock::time_point at) {
  const std::time_t then = std::chrono::system_clock::to_time_t(at);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm then_tm{};
  std::tm now_tm{};
  if (localtime_r(&then, &then_tm) == nullptr || localtime_r(&now, &now_tm) == nullptr) return "?";
  const bool today = then_tm.tm_year == now_tm.tm_year && then_tm.tm_yday == now_tm.tm_yday;
  std::array<char, 32> text{};
  const std::size_t n =
      std::strftime(text.data(), text.size(), today ? "%H:%M" : "%Y-%m-%d %H:%M", &then_tm);
  return std::string(text.data(), n);
}

struct Teammate {
  std::string name;
  std::string branch;
  std::string grade;
  std::string grade_text;
  std::string basis;
  std::vector<LineSpan> lines;
  std::vector<LineSpan> same_changes;
};

std::vector<Teammate> teammates_on(const Ordered& status, const std::string& path) {
  std::map<std::string, std::string> branches;
  for (const Ordered& t : array_of(status, "teammates"))
    branches.emplace(text_of(t, "name"), text_of(t, "branch"));
  std::vector<Teammate> out;
  for (const Ordered& entry : array_of(status, "shared")) {
    if (text_of(entry, "path") != path) continue;
    for (const Ordered& who : array_of(entry, "teammates")) {
      Teammate t;
      t.name = text_of(who, "name");
      const auto branch = branches.find(t.name);
      if (branch != branches.end()) t.branch = branch->second;
      t.grade = text_of(who, "grade");
      t.grade_text = text_of(who, "grade_text");
      t.basis = text_of(who, "basis");
      if (who.is_object() && who.contains("lines")) t.lines = spans_of(who["lines"]);
      if (who.is_object() && who.contains("same_changes"))
        t.same_changes = spans_of(who["same_changes"]);
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::string on_branch(const Teammate& t) {
  return t.branch.empty() ? std::string() : " (branch " + t.branch + ")";
}

// The upstream's conflict with the file, as one mark's message; empty when there is none.
std::string upstream_conflict(const Ordered& status, const std::string& path) {
  const auto it = status.find("upstream");
  if (it == status.end() || !it->is_object()) return {};
  const Ordered& upstream = *it;
  bool conflicts = false;
  for (const Ordered& file : array_of(upstream, "conflicts")) conflicts |= file == path;
  if (!conflicts) return {};
  std::vector<const Ordered*> touching;
  for (const Ordered& commit : array_of(upstream, "commits")) {
    for (const Ordered& file : array_of(commit, "files")) {
      if (file == path) {
        touching.push_back(&commit);
        break;
      }
    }
  }
  const std::string branch = text_of(upstream, "upstream");
  if (touching.empty()) return branch + " has changes that would conflict with your changes here";
  // The newest commit names whose work it is.
  std::string text = branch + " has a commit that would conflict with your changes here: \"" +
                     text_of(*touching.front(), "subject") + "\" by " +
                     text_of(*touching.front(), "author");
  if (touching.size() > 1)
    text += " (and " + std::to_string(touching.size() - 1) +
            (touching.size() == 2 ? " more commit)" : " more commits)");
  return text;
}

}  // namespace

void SinceBook::note(const std::string& work_tree, const nlohmann::ordered_json& status,
                     Clock::time_point now) {
  std::set<std::tuple<std::string, std::string, std::string>> present;
  for (const Ordered& entry : array_of(status, "shared")) {
    for (const Ordered& who : array_of(entry, "teammates"))
      present.emplace(work_tree, text_of(entry, "path"), text_of(who, "name"));
  }
  std::erase_if(first_, [&](const auto& item) {
    return std::get<0>(item.first) == work_tree && !present.contains(item.first);
  });
  for (const auto& key : present) first_.emplace(key, now);
}

SinceBook::Clock::time_point SinceBook::since(const std::string& work_tree, const std::string& path,
                                              const std::string& name) const {
  const auto it = first_.find({work_tree, path, name});
  return it == first_.end() ? Clock::time_point{} : it->second;
}

std::vector<Mark> marks_for(
    const nlohmann::ordered_json& status, const std::string& path,
    const std::function<LineSpan(LineSpan)>& to_buffer,
    const std::function<std::chrono::system_clock::time_point(const std::string&)>& since) {
  std::vector<Mark> marks;
  const std::string known_at = text_of(status, "known_at");
  const std::string stale = known_at.empty() ? "" : " (last known at " + known_at + ")";
  const LineSpan top{1, 1};
  for (const Teammate& t : teammates_on(status, path)) {
    std::string details = t.name + on_branch(t) + ": " + t.grade_text;
    if (const auto first = since(t.name); first.time_since_epoch().count() != 0)
      details += "\nchanging this file since " + clock_text(first);
    details += "\nthe changes are in their working copy, not in a commit yet" + stale;
    const auto add = [&](LineSpan lines, Severity severity, std::string message) {
      marks.push_back({lines, severity, std::move(message) + stale, details});
    };
    if (t.grade == "same file") {
      if (t.same_changes.empty())
        add(top, kInformation, t.name + " is changing other lines of this file" + on_branch(t));
    } else if (t.basis == "versions differ") {
      add(top, kHint,
          t.name +
              " is changing this file from another version of it; the lines cannot be "
              "compared" +
              on_branch(t));
    } else if (t.basis == "new file") {
      add(top, kWarning, t.name + " is adding this file too, with other contents" + on_branch(t));
    } else if (t.basis == "lines" && !t.lines.empty()) {
      for (const LineSpan span : t.lines) {
        const LineSpan here = to_buffer(span);
        add(here, kWarning, t.name + " is changing " + lines_text(here) + " too" + on_branch(t));
      }
    } else {
      add(top, kWarning,
          t.name + " is changing this file too; their lines are not known" + on_branch(t));
    }
    for (const LineSpan span : t.same_changes) {
      const LineSpan here = to_buffer(span);
      add(here, kHint, t.name + " made the same change to " + lines_text(here) + on_branch(t));
    }
  }
  if (const std::string upstream = upstream_conflict(status, path); !upstream.empty())
    marks.push_back({top, kWarning, upstream, upstream});
  return marks;
}

nlohmann::json diagnostics_json(const std::vector<Mark>& marks,
                                const std::vector<std::string_view>& lines) {
  nlohmann::json out = nlohmann::json::array();
  for (const Mark& mark : marks) {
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
    if (!shown.insert(mark.details).second) continue;
    if (!text.empty()) text += "\n\n";
    text += mark.details;
  }
  return text;
}

}  // namespace tarnwick::lsp
