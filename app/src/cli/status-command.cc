#include "status-command.h"

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cstdio>

#include "board-client.h"
#include "dirty-files.h"
#include "exit-codes.h"
#include "hunks.h"
#include "reporter.h"
#include "settings-access.h"
#include "status-document.h"
#include "status-endpoint.h"
#include "status-feed.h"
#include "text.h"
#include "work-tree.h"
#include "working-copy-probe.h"

namespace tarnwick::cli {
namespace {

using Json = nlohmann::ordered_json;

// Long enough for a busy reporter to answer, short enough for a prompt.
constexpr std::chrono::milliseconds kAskPatience{1'500};
// A teammate's files beyond this many are counted, not listed (--json lists them all).
constexpr size_t kFilesShown = 10;

std::string text_of(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& array_of(const Json& doc, const char* key) {
  static const Json kEmpty = Json::array();
  const auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : kEmpty;
}

// The document with every text in it made safe for a terminal: names, branches, paths and
// grades come from teammates through the board.
Json visible(const Json& value) {
  if (value.is_string()) return visible_controls(value.get_ref<const std::string&>());
  if (!value.is_structured()) return value;
  Json out = value;
  for (auto& item : out) item = visible(item);
  return out;
}

std::string count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The status again, from the document, for the summary line, with each shared file's grade in
// the document's words: the first teammate's whose changes meet the user's, else the first's.
struct ReadBack {
  CycleStatus status;
  std::vector<std::string> grade_words;  // per overlap
};

ReadBack status_from(const Json& doc) {
  ReadBack back;
  CycleStatus& status = back.status;
  status.title = text_of(doc, "title");
  status.look_failure = text_of(doc, "look_failure");
  const auto board = doc.find("board");
  status.reachable = board == doc.end() || !board->is_object() || !board->contains("reachable") ||
                     (*board)["reachable"] != false;
  if (!status.reachable) status.board_failure = text_of(*board, "failure");
  for (const Json& t : array_of(doc, "teammates"))
    status.teammates.push_back({text_of(t, "name"), text_of(t, "branch"), {}});
  for (const Json& s : array_of(doc, "shared")) {
    Overlap overlap{text_of(s, "path"), {}, {}};
    std::string first;
    std::string meeting;
    for (const Json& who : array_of(s, "teammates")) {
      overlap.teammates.push_back(text_of(who, "name"));
      const std::string words = text_of(who, "grade_text");
      if (first.empty()) first = words;
      if (meeting.empty() && text_of(who, "grade") == grade_name(Grade::kSameLines))
        meeting = words;
    }
    status.overlaps.push_back(std::move(overlap));
    back.grade_words.push_back(meeting.empty() ? first : meeting);
  }
  return back;
}

// "bob (same lines 40–52), eve (other lines)": who shares a file, with each one's grade when
// the document has it.
std::string sharers(const Json& entry) {
  std::string who;
  for (const Json& teammate : array_of(entry, "teammates")) {
    if (!who.empty()) who += ", ";
    who += text_of(teammate, "name");
    const std::string words = text_of(teammate, "grade_text");
    if (!words.empty()) who += " (" + words + ")";
  }
  return who;
}

}  // namespace

Result<Json> look_and_ask(const std::string& work_tree, const std::string& config_option) {
  auto settings = open_settings(config_option);
  if (!settings) return Error{settings.error()};
  std::string token_problem;
  auto loaded = load_settings(*settings.value(), &token_problem);
  if (!loaded) return Error{loaded.error()};
  const Config& config = loaded.value();
  if (config.token.empty() || config.user.empty() || config.url.empty()) {
    std::string why = config.token.empty() ? "no token" : "no name or board address";
    if (config.token.empty() && !token_problem.empty()) why += " (" + token_problem + ")";
    return Error{"not set up with " + settings.value()->file + ": " + why +
                 "; share a project or join one first (tarnwick share, tarnwick join)"};
  }
  Snapshot seen = snapshot_from_git(work_tree, ignore_patterns(config.ignore));
  // Line ranges as the reporter takes them, so the grades are the ones the panel shows.
  if (seen.failure.empty() && !seen.files.empty())
    add_line_ranges(seen, work_tree, read_fingerprint_key(work_tree));
  if (!seen.failure.empty()) {
    CycleStatus failed = look_failed_status(seen.failure);
    failed.checked_at = std::chrono::system_clock::now();
    return status_document({"self", work_tree, config.user, config.url, std::move(failed)});
  }
  BoardClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(5);
  client_options.request_timeout = std::chrono::seconds(10);
  BoardClient client(client_options);
  CycleStatus status = ask_peers(config, client, seen, git_base_mapper(work_tree));
  return status_document({"self", work_tree, config.user, config.url, std::move(status)});
}

std::string status_summary(const CycleStatus& status) {
  return status_summary(status, overlap_message(status.overlaps));
}

std::string status_summary(const CycleStatus& status, const std::string& overlap_words) {
  if (!status.look_failure.empty()) {
    std::string text = status.look_failure + ".";
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  }
  if (!status.reachable) {
    std::string text =
        std::string(status.board_failure.empty() ? kBoardUnreachable : status.board_failure) + ".";
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  }
  if (!status.overlaps.empty()) return overlap_words;
  if (!status.teammates.empty())
    return count(status.teammates.size(), "teammate", "teammates") + " active, no overlap";
  return "No teammates active";
}

bool reports_work_tree(const Json& doc, const std::string& work_tree) {
  if (!doc.is_object() || !doc.contains("version")) return false;
  const std::string theirs = text_of(doc, "work_tree");
  if (same_folder(theirs, work_tree)) return true;
  if (theirs.empty()) return false;
  const auto top = work_tree_of(theirs);
  return top && same_folder(top.value(), work_tree);
}

std::optional<Json> running_reporter_status(const std::string& work_tree) {
  std::string distrust;
  const std::vector<std::string> answers =
      ask_reporters(reporter_socket_folder(), kAskPatience, &distrust);
  if (!distrust.empty())
    std::fprintf(stderr, "tarnwick: running copies not asked: %s\n", distrust.c_str());
  for (const std::string& text : answers) {
    Json doc = Json::parse(text, nullptr, false);
    if (!reports_work_tree(doc, work_tree)) continue;
    doc["work_tree"] = work_tree;
    return doc;
  }
  return std::nullopt;
}

std::string render_status(const Json& document, const Paint& paint) {
  const Json doc = visible(document);
  const auto [status, grade_words] = status_from(doc);
  std::string out = status.title + "  " +
                    status_summary(status, overlap_message(status.overlaps, grade_words)) + "\n";
  const auto board = doc.find("board");
  const std::string url = board != doc.end() && board->is_object() ? text_of(*board, "url") : "";
  out += "board: " + url + (status.reachable ? "" : paint.yellow(" (did not answer)")) + "\n";
  const auto changed = doc.find("changed");
  const size_t files =
      changed != doc.end() && changed->is_number_unsigned() ? changed->get<size_t>() : 0;
  std::string branch = text_of(doc, "branch");
  out += "you: " + text_of(doc, "user") + (branch.empty() ? "" : " on " + branch) + ", " +
         count(files, "changed file", "changed files") + " in " + text_of(doc, "repo") + "\n";

  const Json& shared = array_of(doc, "shared");
  const std::string known_at = text_of(doc, "known_at");
  const std::string as_of = known_at.empty() ? "" : paint.dim(" (last known at " + known_at + ")");
  if (!shared.empty()) {
    out += "\nshared files" + as_of + ":\n";
    for (const Json& entry : shared)
      out += "  " + paint.red(text_of(entry, "path")) + "  " + sharers(entry) + "\n";
  }
  const Json& teammates = array_of(doc, "teammates");
  if (!teammates.empty()) {
    out += "\nteammates" + as_of + ":\n";
    for (const Json& teammate : teammates) {
      const Json& list = array_of(teammate, "files");
      const std::string on = text_of(teammate, "branch");
      out += "  " + paint.bold(text_of(teammate, "name")) + (on.empty() ? "" : " on " + on) + ", " +
             count(list.size(), "file", "files") + "\n";
      for (size_t i = 0; i < list.size() && i < kFilesShown; ++i)
        out += "    " + (list[i].is_string() ? list[i].get<std::string>() : std::string()) + "\n";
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
  std::string last;
  StatusFeed feed(work_tree, options.config, [&](Result<Json> doc) {
    if (!doc) {
      std::fprintf(stderr, "tarnwick: %s\n", doc.error().c_str());
      return;
    }
    // A new cycle that changed nothing is not news.
    Json seen = doc.value();
    seen.erase("checked_at");
    const std::string text =
        options.json ? doc.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     : render_status(doc.value(), paint);
    const std::string key =
        options.json ? seen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : text;
    if (key == last) return;
    std::fputs((last.empty() || options.json ? text : "\n" + text).c_str(), stdout);
    if (options.json) std::fputc('\n', stdout);
    std::fflush(stdout);
    last = key;
  });
  int signal = 0;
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
  if (options.watch) return watch_status(work_tree.value(), options);
  std::optional<Json> doc = running_reporter_status(work_tree.value());
  if (!doc) {
    auto looked = look_and_ask(work_tree.value(), options.config);
    if (!looked) {
      std::fprintf(stderr, "tarnwick: %s\n", looked.error().c_str());
      return kExitFatal;
    }
    doc = std::move(looked).value();
  }
  std::string text;
  if (options.json) {
    text = escape_json_controls(doc->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    text += "\n";
  } else {
    text = render_status(*doc, Paint(wants_colour(stdout)));
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  if (!options.exit_code) return kExitOk;
  // Last known shared files are no answer: the state is unknown, not clear and not shared.
  if (!status_from(*doc).status.current()) return kExitUnknown;
  return array_of(*doc, "shared").empty() ? kExitOk : kExitFound;
}

}  // namespace tarnwick::cli
