/*
 * Writes a cycle's status as JSON in two forms and reads one of them back. status_document makes
 * the full document that reporter_status_answer sends, and status_from_document rebuilds a
 * StatusLook from it; status_to_json makes the shorter form for the settings page. The small
 * readers in the second unnamed namespace turn a missing or mistyped member into a default, so one
 * bad member does not reject the document. A member added to the writer needs a matching line in
 * the reader, or it is lost on the way back.
 */
#include "status-json.h"

#include <climits>
#include <cstdint>
#include <ctime>

#include "status-text.h"

namespace tarnwick {

// gmtime_r fills the caller's own buffer, so threads can format times at once without sharing
// gmtime's static one.
std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return {};
  return text;
}

namespace {

// These texts are part of the document's format: basis_of finds a basis by comparing with them, so
// a changed text is no longer recognised in documents that carry the old one.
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
  return "whole file";
}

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
    // Milliseconds are lost here: 1714564800123 is written as "2024-05-01T12:00:00Z" and reads
    // back as 1714564800000.
    doc["known_at"] = utc_timestamp(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(status.known_at_ms)));
  }
  Json teammates = Json::array();
  for (const Teammate& teammate : status.teammates) {
    Json entry{{"name", teammate.name}, {"branch", teammate.branch}, {"files", teammate.files}};
    if (!teammate.unpushed.empty()) entry["unpushed"] = teammate.unpushed;
    teammates.push_back(std::move(entry));
  }
  doc["teammates"] = std::move(teammates);
  Json shared = Json::array();
  for (const Overlap& overlap : status.overlaps) {
    Json who = Json::array();
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      // Grades are looked up by position, so index i must mean the same teammate in both calls.
      const FileGrade grade = overlap.grade_of(i);
      Json entry{
          {"name", overlap.teammates[i]},     {"grade", grade_name(grade.grade)},
          {"grade_text", grade_text(grade)},  {"basis", basis_name(grade.basis)},
          {"lines", spans_json(grade.spans)}, {"same_changes", spans_json(grade.same_changes)}};
      // Present only when they say something, as a tarnwick before them wrote nothing.
      if (grade.bases_differ) entry["bases_differ"] = true;
      if (grade.unpushed) entry["unpushed"] = true;
      if (!grade.their_path.empty()) entry["their_path"] = grade.their_path;
      who.push_back(std::move(entry));
    }
    shared.push_back(Json{{"path", overlap.path}, {"teammates", std::move(who)}});
  }
  doc["shared"] = std::move(shared);
  if (look.upstream) doc["upstream"] = upstream_to_json(*look.upstream);
  return doc;
}

// Unlike status_document, this gives files as a count, known_at as a number of milliseconds, and a
// grade for the whole file beside the one for each teammate.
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
  // Counts files, not (teammate, file) pairs: one file graded "same lines" and shared by two
  // teammates adds 1 here, while collisions counts it twice.
  std::size_t same_lines = 0;
  for (const Overlap& overlap : status.overlaps) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["path"] = overlap.path;
    entry["teammates"] = overlap.teammates;
    entry["grade"] = grade_name(overlap.grade());
    if (overlap.grade() == Grade::kSameLines) ++same_lines;
    nlohmann::ordered_json shares = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      shares.push_back({{"name", overlap.teammates[i]},
                        {"grade", grade_name(grade.grade)},
                        {"text", grade_text(grade)},
                        {"words", share_words(grade)}});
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

// Serves both forms: the settings page's report and the document's "upstream" member. The message
// is worked out from the report, so upstream_of does not read it back.
nlohmann::ordered_json upstream_to_json(const UpstreamReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["upstream"] = report.upstream;
  out["failure"] = report.failure;
  nlohmann::ordered_json commits = nlohmann::ordered_json::array();
  for (const UpstreamCommit& commit : report.commits) {
    commits.push_back(
        {{"author", commit.author}, {"subject", commit.subject}, {"files", commit.files}});
  }
  out["commits"] = std::move(commits);
  out["conflicts"] = report.conflicts;
  out["message"] = upstream_conflict_message(report);
  out["left_out"] = report.left_out;
  return out;
}

std::optional<std::string> reporter_status_answer(const Config& config,
                                                  const LatestStatus& latest) {
  // A copy of the status and its cycle count taken under one lock, so the two belong together and
  // the status can be moved from below.
  auto [status, cycles] = latest.get();
  if (cycles == 0) return std::nullopt;
  StatusLook look{"app", config.repo_path, config.user, config.url, std::move(status), {}};
  // Until a check has set a report, the optional stays empty and status_document writes no
  // "upstream".
  if (auto [report, checks] = latest.upstream(); checks > 0) look.upstream = std::move(report);
  // The text has no line breaks, since dump escapes those inside strings, so a reader can take one
  // line as one document. Invalid UTF-8 is replaced instead of throwing.
  return status_document(look).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

using Json = nlohmann::ordered_json;

// A document that is not an object, a missing key and a value of another type all give an empty
// text, so callers can't tell them apart.
std::string text_of(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into `doc`, which must outlive its use. The static empty array gives the
// fallback a lifetime long enough for callers to loop over it.
const Json& array_of(const Json& doc, const char* key) {
  static const Json kEmpty = Json::array();
  if (!doc.is_object()) return kEmpty;
  const auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : kEmpty;
}

// Accepts only unsigned numbers, which is how the parser stores whole numbers without a minus
// sign; -1, 2.5 and "3" all read as 0.
std::size_t count_of(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_number_unsigned() ? it->get<std::size_t>() : 0;
}

// utc_timestamp's text back; the epoch when it is not one.
std::chrono::system_clock::time_point time_of(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  // strptime stops after the last matched character, so text left over, as in
  // "2024-05-01T12:00:00Zx", has to be refused here.
  if (end == nullptr || *end != '\0') return {};
  // timegm takes the parts as UTC; mktime would shift the time by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Reverses basis_name by trying each basis in turn. A new basis must be added to this list too, or
// its name reads back as kWholeFile.
GradeBasis basis_of(const std::string& name) {
  for (GradeBasis basis : {GradeBasis::kLines, GradeBasis::kWholeFile, GradeBasis::kVersionsDiffer,
                           GradeBasis::kBothNew}) {
    if (name == basis_name(basis)) return basis;
  }
  return GradeBasis::kWholeFile;
}

// [[first, last], …] as spans; malformed entries are left out.
std::vector<LineSpan> spans_of(const Json& pairs) {
  std::vector<LineSpan> spans;
  if (!pairs.is_array()) return spans;
  for (const Json& pair : pairs) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned())
      continue;
    const auto first = pair[0].get<std::uint64_t>();
    const auto last = pair[1].get<std::uint64_t>();
    // Lines count from 1 and a span may not run backwards. The upper bound is checked on the
    // 64-bit values because the casts below would wrap silently. Of [[3, 5], [0, 2], [7, 6]] only
    // {3, 5} is kept.
    if (first == 0 || last < first || last > UINT32_MAX) continue;
    spans.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
  }
  return spans;
}

std::vector<std::string> texts_of(const Json& doc, const char* key) {
  std::vector<std::string> texts;
  for (const Json& item : array_of(doc, key)) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

UpstreamReport upstream_of(const Json& doc) {
  UpstreamReport report;
  report.upstream = text_of(doc, "upstream");
  report.failure = text_of(doc, "failure");
  for (const Json& commit : array_of(doc, "commits")) {
    report.commits.push_back(
        {text_of(commit, "author"), text_of(commit, "subject"), texts_of(commit, "files")});
  }
  report.conflicts = texts_of(doc, "conflicts");
  report.left_out = texts_of(doc, "left_out");
  return report;
}

// Only two names are compared; any other text, a missing grade included, reads as kSameLines.
Grade grade_named(const std::string& name) {
  for (Grade grade : {Grade::kSameFile, Grade::kVersionsDiffer}) {
    if (name == grade_name(grade)) return grade;
  }
  return Grade::kSameLines;
}

bool flag_of(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// Works for an entry that is not an object too: find() then gives end(), and each member gets its
// default.
FileGrade grade_of(const Json& who) {
  FileGrade grade;
  grade.grade = grade_named(text_of(who, "grade"));
  grade.basis = basis_of(text_of(who, "basis"));
  if (const auto lines = who.find("lines"); lines != who.end()) grade.spans = spans_of(*lines);
  if (const auto same = who.find("same_changes"); same != who.end())
    grade.same_changes = spans_of(*same);
  grade.bases_differ = flag_of(who, "bases_differ");
  grade.unpushed = flag_of(who, "unpushed");
  grade.their_path = text_of(who, "their_path");
  return grade;
}

}  // namespace

std::optional<StatusLook> status_from_document(const Json& doc) {
  // Only the presence of "version" is checked, not its value: later versions only add members, and
  // unknown ones are skipped.
  if (!doc.is_object() || !doc.contains("version")) return std::nullopt;
  StatusLook look;
  look.source = text_of(doc, "source");
  look.work_tree = text_of(doc, "work_tree");
  look.user = text_of(doc, "user");
  CycleStatus& status = look.status;
  status.title = text_of(doc, "title");
  status.look_failure = text_of(doc, "look_failure");
  status.repo = text_of(doc, "repo");
  status.branch = text_of(doc, "branch");
  status.changed = count_of(doc, "changed");
  status.collisions = count_of(doc, "collisions");
  status.checked_at = time_of(text_of(doc, "checked_at"));
  // An absent known_at leaves 0, which marks a current cycle. Text that time_of cannot parse gives
  // the epoch and so also ends up as 0.
  if (const std::string known = text_of(doc, "known_at"); !known.empty()) {
    status.known_at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time_of(known).time_since_epoch())
            .count();
  }
  if (const auto board = doc.find("board"); board != doc.end() && board->is_object()) {
    look.board_url = text_of(*board, "url");
    // contains() must come first, as operator[] on a const object requires the key to exist. Only
    // an explicit false means unreachable; a missing member or another type counts as reachable.
    status.reachable = !board->contains("reachable") || (*board)["reachable"] != false;
    if (!status.reachable) status.board_failure = text_of(*board, "failure");
  }
  for (const Json& t : array_of(doc, "teammates")) {
    // The last member has no counterpart in the document and stays empty.
    status.teammates.push_back({text_of(t, "name"),
                                text_of(t, "branch"),
                                texts_of(t, "files"),
                                texts_of(t, "unpushed"),
                                {}});
  }
  for (const Json& s : array_of(doc, "shared")) {
    Overlap overlap{text_of(s, "path"), {}, {}};
    for (const Json& who : array_of(s, "teammates")) {
      // Both lists grow together, even for a malformed entry, so grade i keeps belonging to
      // teammate i.
      overlap.teammates.push_back(text_of(who, "name"));
      overlap.grades.push_back(grade_of(who));
    }
    status.overlaps.push_back(std::move(overlap));
  }
  if (const auto upstream = doc.find("upstream"); upstream != doc.end() && upstream->is_object())
    look.upstream = upstream_of(*upstream);
  return look;
}

}  // namespace tarnwick
