/*
 * Produces the status output, once or continuously. run_status resolves the top folder, then takes
 * a running reporter's document if one answers for that folder and can be read back, else the
 * result of look_and_ask; either way it ends with a StatusLook, from which the text and the exit
 * code are made. With --watch a StatusFeed delivers documents on its own thread while the calling
 * thread waits for a signal. Errors and warnings go to stderr, so stdout carries only the status.
 */
#include "status-command.h"

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cstdio>

#include "board-client.h"
#include "dirty-files.h"
#include "exit-codes.h"
#include "look.h"
#include "reporter.h"
#include "settings-access.h"
#include "status-endpoint.h"
#include "status-feed.h"
#include "status-json.h"
#include "status-text.h"
#include "text.h"
#include "work-tree.h"

namespace tarnwick::cli {
namespace {

using Json = nlohmann::ordered_json;

// Long enough for a busy reporter to answer, short enough for a prompt.
constexpr std::chrono::milliseconds kAskPatience{1'500};
// A teammate's files beyond this many are counted, not listed (--json lists them all).
constexpr size_t kFilesShown = 10;

std::string text_of(const Json& doc, const char* key) {
  // A missing key and a value of another type both give an empty string, so callers need only one
  // check.
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status with every text in it made safe for a terminal: names, branches, paths and
// failures come from teammates through the board.
StatusLook visible(StatusLook look) {
  // These pointers aim into the by-value copy, so the caller's status keeps its raw text.
  for (std::string* text : {&look.work_tree, &look.user, &look.board_url, &look.status.title,
                            &look.status.board_failure, &look.status.look_failure,
                            &look.status.repo, &look.status.branch})
    *text = visible_controls(*text);
  for (Teammate& teammate : look.status.teammates) {
    teammate.name = visible_controls(teammate.name);
    teammate.branch = visible_controls(teammate.branch);
    for (std::string& file : teammate.files) file = visible_controls(file);
  }
  for (Overlap& overlap : look.status.overlaps) {
    overlap.path = visible_controls(overlap.path);
    for (std::string& name : overlap.teammates) name = visible_controls(name);
  }
  return look;
}

std::string count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Gives an Error only when the settings cannot be opened or loaded, or lack a token, name or board
// address. A failed look at the working copy is a status of its own, returned as a value.
Result<StatusLook> look_and_ask(const std::string& work_tree, const std::string& config_option) {
  auto settings = open_settings(config_option);
  if (!settings) return Error{settings.error()};
  std::string token_problem;
  auto loaded = load_settings(*settings.value(), &token_problem);
  if (!loaded) return Error{loaded.error()};
  const Config& config = loaded.value();
  if (config.token.empty() || config.user.empty() || config.url.empty()) {
    // A missing token is named first, even when the name or address is missing too, and only then
    // is the reason the token could not be read added.
    std::string why = config.token.empty() ? "no token" : "no name or board address";
    if (config.token.empty() && !token_problem.empty()) why += " (" + token_problem + ")";
    return Error{"not set up with " + settings.value()->file + ": " + why +
                 "; share a project or join one first (tarnwick share, tarnwick join)"};
  }
  // The reporter's own look, line ranges and all, so the grades are the ones the panel shows.
  std::string key;
  const Snapshot seen = look_with_lines(work_tree, ignore_patterns(config.ignore), key);
  // Without a usable look there is nothing to compare, so the board is not asked; the failure
  // travels inside the status, with the time set here.
  if (!seen.failure.empty()) {
    CycleStatus failed = look_failed_status(seen.failure);
    failed.checked_at = std::chrono::system_clock::now();
    return StatusLook{"self", work_tree, config.user, config.url, std::move(failed), {}};
  }
  BoardClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(5);
  client_options.request_timeout = std::chrono::seconds(10);
  BoardClient client(client_options);
  // A teammate's version that is not here is fetched for once, briefly.
  VersionMemory versions{{}, {}, VersionFetcher(std::chrono::seconds(10)), {}};
  CycleStatus status = ask_peers(config, client, seen, versions);
  return StatusLook{"self", work_tree, config.user, config.url, std::move(status), {}};
}

// Compares the paths first and runs git only when they differ. A reporter set up on a subfolder
// still matches: for "/src/app/lib" git names "/src/app", which is then compared with `work_tree`.
bool reports_work_tree(const Json& doc, const std::string& work_tree) {
  if (!doc.is_object() || !doc.contains("version")) return false;
  const std::string theirs = text_of(doc, "work_tree");
  if (same_folder(theirs, work_tree)) return true;
  // work_tree_of takes an empty path as the current folder, so a document without a path would
  // otherwise match wherever the command is run.
  if (theirs.empty()) return false;
  const auto top = work_tree_of(theirs);
  return top && same_folder(top.value(), work_tree);
}

std::optional<Json> running_reporter_status(const std::string& work_tree) {
  std::string distrust;
  const std::vector<std::string> answers =
      ask_reporters(reporter_socket_folder(), kAskPatience, &distrust);
  // A warning only: answers that did arrive are still examined, and with none the caller makes its
  // own look.
  if (!distrust.empty())
    std::fprintf(stderr, "tarnwick: running copies not asked: %s\n", distrust.c_str());
  for (const std::string& text : answers) {
    // With exceptions off, text that is not JSON becomes a discarded value, which
    // reports_work_tree turns down because it is no object.
    Json doc = Json::parse(text, nullptr, false);
    if (!reports_work_tree(doc, work_tree)) continue;
    // The reporter may spell the folder differently or name a subfolder; readers get the path that
    // was asked about.
    doc["work_tree"] = work_tree;
    return doc;
  }
  return std::nullopt;
}

std::string render_status(const StatusLook& shown, const Paint& paint) {
  // Controls are escaped before any colour is added; done afterwards, it would escape the colour
  // sequences too.
  const StatusLook look = visible(shown);
  const CycleStatus& status = look.status;
  std::string out = status.title + "  " + status_summary(status) + "\n";
  out += "board: " + look.board_url + (status.reachable ? "" : paint.yellow(" (did not answer)")) +
         "\n";
  out += "you: " + look.user + (status.branch.empty() ? "" : " on " + status.branch) + ", " +
         count(status.changed, "changed file", "changed files") + " in " + status.repo + "\n";

  // A time of 0 leaves both headings bare. Any other value is milliseconds since the epoch and
  // marks the shared files and teammates below as last known.
  const std::string as_of = status.known_at_ms == 0
                                ? ""
                                : paint.dim(" (last known at " +
                                            utc_timestamp(std::chrono::system_clock::time_point(
                                                std::chrono::milliseconds(status.known_at_ms))) +
                                            ")");
  if (!status.overlaps.empty()) {
    out += "\nshared files" + as_of + ":\n";
    for (const Overlap& overlap : status.overlaps)
      out += "  " + paint.red(overlap.path) + "  " + teammate_grades(overlap) + "\n";
  }
  if (!status.teammates.empty()) {
    out += "\nteammates" + as_of + ":\n";
    for (const Teammate& teammate : status.teammates) {
      const auto& list = teammate.files;
      out += "  " + paint.bold(teammate.name) +
             (teammate.branch.empty() ? "" : " on " + teammate.branch) + ", " +
             count(list.size(), "file", "files") + "\n";
      // With 12 files, ten are listed and the line after them says "and 2 more"; with exactly ten
      // there is no such line.
      for (size_t i = 0; i < list.size() && i < kFilesShown; ++i) out += "    " + list[i] + "\n";
      if (list.size() > kFilesShown)
        out += paint.dim("    and " + std::to_string(list.size() - kFilesShown) + " more") + "\n";
    }
  }
  return out;
}

int watch_status(const std::string& work_tree, const Options& options) {
  // Blocked before the feed's thread starts, so that sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const Paint paint(wants_colour(stdout));
  // Touched only by the sink on the feed's thread. It and `paint` are declared before `feed`, so
  // they are destroyed after the feed has joined that thread.
  std::string last;
  StatusFeed feed(work_tree, options.config, [&](Result<Json> doc) {
    if (!doc) {
      // `last` stays as it was, so a status that comes back unchanged after an error is not
      // printed again.
      std::fprintf(stderr, "tarnwick: %s\n", doc.error().c_str());
      return;
    }
    // A new cycle that changed nothing is not news.
    Json seen = doc.value();
    // The check time differs in each cycle, so the comparison copy goes without it, while the
    // printed document keeps it.
    seen.erase("checked_at");
    const auto look = status_from_document(doc.value());
    const std::string text =
        options.json ? doc.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     : (look ? render_status(*look, paint) : std::string());
    // Text is compared as rendered: a change in the document that does not show in the text prints
    // nothing.
    const std::string key =
        options.json ? seen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : text;
    if (key == last) return;
    // A blank line parts one text status from the next, with none before the first. JSON is one
    // compact document per line.
    std::fputs((last.empty() || options.json ? text : "\n" + text).c_str(), stdout);
    if (options.json) std::fputc('\n', stdout);
    // A pipe or file is fully buffered by default, so without the flush a reader would get
    // statuses late and in lumps.
    std::fflush(stdout);
    last = key;
  });
  int signal = 0;
  // A nonzero result means no signal was taken, so the wait starts again. On return the feed's
  // destructor stops its thread.
  while (sigwait(&signals, &signal) != 0) {
  }
  return kExitOk;
}

int run_status(const Options& options) {
  auto work_tree = work_tree_of(options.repo);
  if (!work_tree) {
    std::fprintf(stderr, "tarnwick: %s\n", work_tree.error().c_str());
    return kExitFatal;
  }
  // Watching ends with its own exit code, so --exit-code has no effect together with --watch.
  if (options.watch) return watch_status(work_tree.value(), options);
  // A running reporter's document, read back; else the command's own look.
  std::optional<Json> doc = running_reporter_status(work_tree.value());
  std::optional<StatusLook> look;
  if (doc) look = status_from_document(*doc);
  if (!look) {
    auto looked = look_and_ask(work_tree.value(), options.config);
    if (!looked) {
      std::fprintf(stderr, "tarnwick: %s\n", looked.error().c_str());
      return kExitFatal;
    }
    look = std::move(looked).value();
    // The reporter's document could not be read back as a status. Dropping it makes --json print
    // the look just made, the same one the exit code is taken from.
    doc.reset();
  }
  std::string text;
  if (options.json) {
    const Json shown = doc ? *doc : status_document(*look);
    // The replace handler puts U+FFFD for bytes that are not UTF-8, where dump would throw by
    // default.
    text =
        escape_json_controls(shown.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    text += "\n";
  } else {
    text = render_status(*look, Paint(wants_colour(stdout)));
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  // Unless --exit-code is given, a printed status counts as success, even with shared files or a
  // silent board.
  if (!options.exit_code) return kExitOk;
  // Last known shared files are no answer: the state is unknown, not clear and not shared.
  if (!look->status.current()) return kExitUnknown;
  return look->status.overlaps.empty() ? kExitOk : kExitFound;
}

}  // namespace tarnwick::cli
