/*
 * Turns a cycle's status, and whose it is, into the JSON document a status request is answered
 * with. reporter_status_answer copies the latest cycle out of LatestStatus, wraps it in a
 * StatusLook, has status_document lay it out and adds the last upstream check before printing it
 * as text. The document is an ordered_json, so its members appear in the order they are assigned
 * here.
 */
#include "status-document.h"

#include <ctime>

namespace tarnwick {

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return {};
  return text;
}

namespace {

const char* basis_name(GradeBasis basis) {
  switch (basis) {
    case GradeBasis::kLines:
      return "lines";
    case GradeBasis::kWholeFile:
      return "whole file";
    case GradeBasis::kVersionsDiffer:
      return "versions differ";
    case GradeBasis::kBothNew:
      return "new file";
  }
  // Reached only for a value outside the enumerators; with no default in the switch, the compiler
  // can warn when a new basis has no name.
  return "whole file";
}

// A span {3, 5} becomes the pair [3, 5]. Starting from array() makes an empty list come out as []
// and not as null.
nlohmann::ordered_json spans_json(const std::vector<LineSpan>& spans) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const LineSpan& span : spans) out.push_back({span.first, span.last});
  return out;
}

}  // namespace

nlohmann::ordered_json status_document(const StatusLook& look) {
  using Json = nlohmann::ordered_json;
  const CycleStatus& status = look.status;
  Json doc = Json::object();
  doc["version"] = kStatusFormatVersion;
  doc["source"] = look.source;
  doc["checked_at"] = utc_timestamp(status.checked_at);
  doc["work_tree"] = look.work_tree;
  doc["repo"] = status.repo;
  doc["branch"] = status.branch;
  doc["user"] = look.user;
  doc["changed"] = status.changed;
  doc["title"] = status.title;
  if (!status.look_failure.empty()) doc["look_failure"] = status.look_failure;
  doc["board"] = Json{{"url", look.board_url}, {"reachable", status.reachable}};
  if (!status.reachable) doc["board"]["failure"] = status.board_failure;
  doc["collisions"] = status.collisions;
  if (status.known_at_ms > 0) {
    doc["known_at"] = utc_timestamp(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(status.known_at_ms)));
  }
  Json teammates = Json::array();
  for (const Teammate& teammate : status.teammates) {
    teammates.push_back(
        Json{{"name", teammate.name}, {"branch", teammate.branch}, {"files", teammate.files}});
  }
  doc["teammates"] = std::move(teammates);
  Json shared = Json::array();
  for (const Overlap& overlap : status.overlaps) {
    Json who = Json::array();
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      who.push_back(Json{{"name", overlap.teammates[i]},
                         {"grade", grade_name(grade.grade)},
                         {"grade_text", grade_text(grade)},
                         {"basis", basis_name(grade.basis)},
                         {"lines", spans_json(grade.spans)},
                         {"same_changes", spans_json(grade.same_changes)}});
    }
    shared.push_back(Json{{"path", overlap.path}, {"teammates", std::move(who)}});
  }
  doc["shared"] = std::move(shared);
  return doc;
}

std::optional<std::string> reporter_status_answer(const Config& config,
                                                  const LatestStatus& latest) {
  auto [status, cycles] = latest.get();
  // Before the first cycle the status holds only defaults, which would read as a reachable board
  // with no teammates.
  if (cycles == 0) return std::nullopt;
  const StatusLook look{"app", config.repo_path, config.user, config.url, std::move(status)};
  nlohmann::ordered_json doc = status_document(look);
  // The report is fetched under a second lock, so it may be newer than the status copied above.
  if (auto [report, checks] = latest.upstream(); checks > 0)
    doc["upstream"] = upstream_to_json(report);
  // Indent -1 keeps the document on one line. With the replace handler, bytes that are not UTF-8,
  // as a file name may hold, become U+FFFD; the default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnwick
