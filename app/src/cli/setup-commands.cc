/*
 * Carries out `share` and `join`, which both connect a working copy to a project on a board. Each
 * checks its own arguments, lets `get_ready` find the working copy, the settings and a board that
 * answers, and sends one POST. The token from the answer goes into a copy of the current settings,
 * which `finish` stores before the success text is printed. Errors and notes go to stderr, results
 * to stdout.
 */
#include "setup-commands.h"

#include <cstdio>
#include <filesystem>

#include "autostart.h"
#include "build-info.h"
#include "exit-codes.h"
#include "git.h"
#include "invite-link.h"
#include "settings-access.h"
#include "setup-calls.h"
#include "text.h"
#include "work-tree.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

// Where README.md explains running a board that teammates on other computers can reach.
constexpr const char* kReadmeSection = "tarnwick's README, \"Run a board for your team\"";

// Messages carry texts from the board and the invite (names, repositories, errors): their
// control characters are shown, never sent to the terminal.
int fail(const std::string& message, int code = kExitFatal) {
  std::fprintf(stderr, "tarnwick: %s\n", visible_controls(message).c_str());
  return code;
}

void note(const std::string& message) {
  std::fprintf(stderr, "tarnwick: %s\n", visible_controls(message).c_str());
}

// A missing key and a value that is not a string both give empty text, so callers test for empty
// alone.
std::string member(const nlohmann::json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What both views share: the settings, the working copy and the board, checked before anything
// is asked of the board.
struct Ready {
  std::unique_ptr<Settings> settings;
  Config config;  // the current settings: what the new ones keep (patterns, token file, ...)
  std::string work_tree;
  std::string repo;
  std::string board;
};

// Goes from local checks to the network: a folder without a repository or unusable settings end
// the command before the board is contacted.
Result<Ready> get_ready(const Options& options, const std::string& invite_board) {
  Ready ready;
  auto work_tree = work_tree_of(options.repo);
  if (!work_tree) return Error{work_tree.error()};
  ready.work_tree = work_tree.value();
  ready.repo = repo_id(ready.work_tree);
  if (ready.repo.empty()) return Error{"no git repository at " + ready.work_tree};

  auto settings = open_settings(options.config);
  if (!settings) return Error{settings.error()};
  ready.settings = std::move(settings).value();
  auto current = ready.settings->store->load_config();
  if (!current) return Error{current.error()};
  ready.config = std::move(current).value();

  // The first text that is not empty wins: `--board`, then the invite's board, then the one in the
  // settings, then the hosted board. A bad address is an error and does not fall through to the
  // next source.
  std::string text = options.board;
  if (text.empty()) text = invite_board;
  if (text.empty()) text = ready.config.url;
  if (text.empty()) text = kHostedBoardUrl;
  const BoardAddress address = check_board_address(text);
  if (!address.error.empty()) return Error{address.error};
  if (const std::string problem = check_board_answers(address.url); !problem.empty())
    return Error{problem};
  ready.board = address.url;

  // The token goes where the page's would; without a Secret Service, to a file of mode 0600.
  if (ready.config.token_file.empty()) {
    // The read is only a probe: its token is ignored, and finding none stored is no failure. The
    // chosen file travels in `ready.config`, which both commands copy into the settings they
    // store. A token file that is already configured skips the probe.
    if (auto probe = ready.settings->credentials->read(); !probe) {
      ready.config.token_file = default_token_file(ready.settings->file);
      note("no Secret Service answers (" + probe.error() + "); the token goes to " +
           ready.config.token_file + " (mode 0600)");
    }
  }
  return ready;
}

// Stores the new settings, then what the page does after: the start at login.
int finish(Ready& ready, Config config) {
  if (Status stored = ready.settings->store->store_config(config); !stored)
    return fail("the board answered, but the settings could not be stored: " + stored.error());
  // Start at login is set up for the default settings file only. Its result is dropped, since the
  // settings are already stored and the command has done its work.
  if (ready.settings->is_default) {
    if (auto dir = ready.settings->paths->app_config_dir())
      (void)Autostart(autostart_entry_path(dir.value()), autostart_program()).set(true);
  }
  if (reporter_running(ready.settings->file))
    note("a tarnwick running with " + ready.settings->file +
         " still uses the old settings; restart it to use these");
  return kExitOk;
}

}  // namespace

// Puts the token beside the settings file under the same stem: `/a/team.json` gives
// `/a/team.token`.
std::string default_token_file(const std::string& settings_file) {
  fs::path path(settings_file);
  return (path.parent_path() / (path.stem().string() + ".token")).string();
}

int run_share(const Options& options) {
  const std::string name(trim(options.name));
  // Tested before `get_ready`, so a missing name is reported as a usage error without contacting
  // the board.
  if (name.empty()) return fail("add your name with --name NAME", kExitUsage);
  const std::string invitee(trim(options.invitee));
  auto ready = get_ready(options, "");
  if (!ready) return fail(ready.error());
  Ready& r = ready.value();

  // `invitee` may be empty here; the closing text then says "your teammate".
  auto created = board_post(r.board, "/projects",
                            {{"repo", r.repo}, {"user", name}, {"inviteeName", invitee}});
  if (!created) return fail("Failed: " + created.error());
  const std::string token = member(created.value(), "token");
  if (token.empty()) return fail("Failed: the board's answer has no token");
  const std::string repo = member(created.value(), "repo");

  // Starts from the current record, so whatever is not set below keeps its value, including a
  // token file chosen by `get_ready`.
  Config config = r.config;
  config.url = r.board;
  config.token = token;
  config.user = name;
  config.repo_path = r.work_tree;
  if (const int code = finish(r, std::move(config)); code != kExitOk) return code;

  // The link carries the repository name from the board's answer, not the local `r.repo`.
  const std::string link = invite_link(r.board, member(created.value(), "code"), repo, invitee);
  std::fprintf(stderr, "Tracking %s. Send this one-time invite to %s:\n",
               visible_controls(repo).c_str(),
               invitee.empty() ? "your teammate" : visible_controls(invitee).c_str());
  std::fflush(stderr);
  // Only the link goes to stdout, so redirecting the output saves it without the sentence above,
  // which goes to stderr and is flushed first to keep the order on a terminal.
  std::printf("%s\n", visible_controls(link).c_str());
  std::fflush(stdout);
  if (is_loopback_address(r.board)) {
    note("This link only works on this computer: the board server is at " + r.board +
         ". Teammates on other computers need a board they can reach; see " + kReadmeSection + ".");
  }
  return kExitOk;
}

int run_join(const Options& options) {
  const auto invite = parse_invite(options.invite);
  if (!invite) return fail("not a valid invite link or code: " + options.invite);
  std::string name(trim(options.name));
  // A name given with `--name` comes before the one in the invite; with neither, the command stops
  // before contacting the board.
  if (name.empty()) name = invite->invitee;
  if (name.empty()) return fail("add your name with --name NAME", kExitUsage);

  // An invite may come without an address. `invite->url` is then empty, the error in `offered` is
  // ignored, and `get_ready` receives empty text and goes on to the board in the settings.
  const BoardAddress offered = check_board_address(invite->url);
  // An invite naming a board that may not be used goes nowhere else on its own: the code is
  // sent only where the user says (--board).
  if (!invite->url.empty() && !offered.error.empty() && options.board.empty())
    return fail("the invite names a board server that cannot be used: " + offered.error +
                " Nothing was sent; give the board to join with --board URL.");
  auto ready = get_ready(options, invite->url.empty() ? "" : offered.url);
  if (!ready) return fail(ready.error());
  Ready& r = ready.value();
  // A different folder name only gives a note, and the join goes on. An invite that names no
  // repository is not compared.
  if (!invite->repo.empty() && r.repo != invite->repo)
    note("This folder is \"" + r.repo + "\" but the invite is for \"" + invite->repo + "\".");

  auto joined = board_post(r.board, "/join", {{"code", invite->code}, {"user", name}});
  if (!joined) return fail("Failed: " + joined.error());
  const std::string token = member(joined.value(), "token");
  if (token.empty()) return fail("Failed: the board's answer has no token");
  const std::string user = member(joined.value(), "user");

  Config config = r.config;
  config.url = r.board;
  config.token = token;
  // The name the board answers with replaces the requested one, which is kept only if the answer
  // has none.
  config.user = user.empty() ? name : user;
  config.repo_path = r.work_tree;
  const std::string repo = member(joined.value(), "repo");
  // Copied now because `config` is moved into `finish` before the name is printed.
  const std::string who = config.user;
  if (const int code = finish(r, std::move(config)); code != kExitOk) return code;
  std::printf("Joined %s as %s on %s.\n", visible_controls(repo).c_str(),
              visible_controls(who).c_str(), visible_controls(r.board).c_str());
  return kExitOk;
}

}  // namespace tarnwick::cli
