#pragma once

// Both JSON forms of the status side by side: the settings page's (status_to_json) and the
// documented one of `tarnwick status --json` and the status socket (status_document).

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "cycle-status.h"
#include "latest-status.h"
#include "upstream.h"

namespace tarnwick {

// The status as the settings page reads it: title, reachable, look_failure (only when the
// look failed), known_at (only when set), teammates (name, branch, files as a count),
// overlaps (path, teammates, grade: the file's, shares: name, grade and text of each
// teammate), same_lines (how many overlaps are graded "same lines"), collisions (what the
// title counts), changed (the user's changed files), board_failure (only when not reachable).
nlohmann::ordered_json status_to_json(const CycleStatus& status);

// The report as the settings page reads it: upstream, failure, commits (author, subject,
// files), conflicts, message, left_out.
nlohmann::ordered_json upstream_to_json(const UpstreamReport& report);

// The version member of `tarnwick status --json`. Later versions only add members.
inline constexpr int kStatusFormatVersion = 1;

// What a status document describes: a cycle's status and whose it is.
struct StatusLook {
  std::string source;  // "app": a running tarnwick's last cycle; "self": the command looked
  std::string work_tree;
  std::string user;
  std::string board_url;
  CycleStatus status;
  std::optional<UpstreamReport> upstream;  // the last upstream check, once one was made
};

// The document `tarnwick status --json` prints and a running tarnwick answers with:
// {"version", "source", "checked_at", "work_tree", "repo", "branch", "user", "changed", "title",
//  "look_failure" (only when the look at the working copy failed),
//  "board": {"url", "reachable", "failure" (only when not reachable: why)}, "collisions" (the
//  number the title's 🔴 N gives), "known_at" (only when the lists below are the last known ones),
//  "teammates": [{"name", "branch", "files": [...]}],
//  "shared": [{"path", "teammates": [{"name", "grade", "grade_text", "basis", "lines",
//  "same_changes"}]}], "upstream" (upstream_to_json, once a check was made)}, as
// packaging/tarnwick-status.schema.json describes it. "grade" is
// grade_name(), "grade_text" grade_text() of how that teammate's changes meet the user's;
// "lines" and "same_changes" are the grade's spans as [first, last] pairs of base lines.
nlohmann::ordered_json status_document(const StatusLook& look);

// Reads a status document back (a running reporter's answer): std::nullopt when `doc` is not
// one. Members it does not know are skipped; a missing text reads as empty.
std::optional<StatusLook> status_from_document(const nlohmann::ordered_json& doc);

// What a running reporter answers `tarnwick status` with: the document of its last cycle for
// the settings it reports with (one line of JSON), with "upstream" (upstream_to_json) once an
// upstream check has been made, or nothing before its first cycle.
std::optional<std::string> reporter_status_answer(const Config& config, const LatestStatus& latest);

// A time as RFC 3339 in UTC to the second: "2024-05-01T12:00:00Z".
std::string utc_timestamp(std::chrono::system_clock::time_point at);

}  // namespace tarnwick
