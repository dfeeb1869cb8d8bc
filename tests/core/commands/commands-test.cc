/*
 * Drives the commands as text: a name and JSON arguments go in, and a reply comes back that is
 * compared with the exact expected string. The fixture joins a window table to a program table
 * over one set of services, all kept under a temporary XDG_CONFIG_HOME, so a test can send a
 * command and then look at the state, the credential store or the file it should have changed.
 * Commands that answer later are dispatched directly, with the test itself acting as the dialog or
 * the runner. Two tests need no fixture: the text of the autostart entry and the opening of the
 * board.
 */
#include "commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "build-info.h"
#include "git-repo.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Keeps the dialog's completion so the test decides when and how it closes.
class HeldPicker : public FolderPicker {
 public:
  void pick(std::function<void(std::optional<std::string>)> done) override {
    pending = std::move(done);
  }
  // Holds the latest pick only. Calling it before a pick throws, as an empty std::function does.
  std::function<void(std::optional<std::string>)> pending;
};

// Members are built in the order they are declared, and that order matters: the folder exists
// before the environment variable names it, the variable is set before the path resolver is made,
// and the services stand before the tables that use them.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : env_("XDG_CONFIG_HOME", root_.str()) {}

  // The reply of a command that answers before dispatch returns, as "ok:<json>" or "err:<text>".
  // Calls go the page's way: to the window's table, which passes the program's on.
  std::string call(std::string_view name, std::string_view args) {
    // The callback writes to this local by reference, so a reply after dispatch has returned would
    // hit a dead variable. Commands that answer late must therefore not go through call.
    std::optional<std::string> answer;
    window_.dispatch(name, args, [&](Result<CommandResult> r) {
      EXPECT_FALSE(answer) << "replied twice";
      answer = r ? "ok:" + r.value().dump() : "err:" + r.error();
    });
    EXPECT_TRUE(answer) << name << " did not reply";
    return answer.value_or("");
  }
  fs::path file() const { return root_.path() / "com.quillfen.tarnwick" / "config.json"; }

  test::TempDir root_;
  test::ScopedEnv env_;
  const std::unique_ptr<PathResolver> paths_ = make_platform_path_resolver();
  std::unique_ptr<CredentialStore> credentials_ = make_memory_credential_store();
  SettingsStore settings_{*paths_, *credentials_};
  AppState state_;
  std::vector<std::string> opened_;
  HeldPicker picker_;
  LatestStatus status_;
  // The entry path is derived from the settings folder but lies beside it, in autostart/ under the
  // same root. The program path has a space so that quoting shows up in the entry.
  Autostart autostart_{autostart_entry_path((root_.path() / "com.quillfen.tarnwick").string()),
                       "/opt/my tools/tarnwick"};
  // The null third service means there is no runner: repo_info then does its work inside dispatch,
  // as call requires.
  CommandTable table_{CommandServices{state_, settings_, nullptr, &autostart_, &status_}};
  std::vector<std::string> passed_on_;  // what the window's table handed to the program's
  WindowCommandTable window_{
      WindowServices{[this](const std::string& u) { opened_.push_back(u); }, picker_,
                     [this](std::string_view name, std::string_view args, Reply reply) {
                       // Copies both views before passing them on, since the text they point to
                       // belongs to the caller.
                       passed_on_.emplace_back(std::string(name) + "|" + std::string(args));
                       table_.dispatch(name, args, std::move(reply));
                     }}};
};

TEST_F(CommandsTest, AutostartWritesAndRemovesTheLoginEntry) {
  const fs::path entry = root_.path() / "autostart" / "com.quillfen.tarnwick.desktop";
  EXPECT_EQ(call("autostart", "{}"), "ok:{\"enabled\":false}");
  EXPECT_EQ(call("autostart", "{\"enabled\":true}"), "ok:{\"enabled\":true}");
  const std::string text = test::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  // A path with a space is quoted.
  EXPECT_NE(text.find("\nExec=\"/opt/my tools/tarnwick\"\n"), std::string::npos) << text;
  // Enabling twice is no error and leaves the entry on.
  EXPECT_EQ(call("autostart", "{\"enabled\":true}"), "ok:{\"enabled\":true}");
  EXPECT_EQ(call("autostart", "{}"), "ok:{\"enabled\":true}");

  // A session tool that switched the entry off leaves it in place with Hidden=true.
  test::write_file(entry, text + "Hidden=true\n");
  // The answer follows what is in the file now, not what the last call set.
  EXPECT_EQ(call("autostart", "{}"), "ok:{\"enabled\":false}");

  // Switching off deletes the entry even when it is already hidden, and doing so again with no
  // entry left still succeeds.
  EXPECT_EQ(call("autostart", "{\"enabled\":false}"), "ok:{\"enabled\":false}");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("autostart", "{\"enabled\":false}"), "ok:{\"enabled\":false}");
  // A wrong type is refused before the entry is touched, so no file appears.
  EXPECT_EQ(call("autostart", "{\"enabled\":\"yes\"}"),
            "err:invalid args `enabled` for command `autostart`: invalid type: string, expected a "
            "boolean");
  EXPECT_FALSE(fs::exists(entry));
}

// Two layers of escaping meet here. Inside quotes, a dollar sign, double quote, backtick or
// backslash gets a backslash in front; then every backslash is doubled for the file format. So a
// dollar sign ends up behind two backslashes and a single backslash becomes four. A tab, newline
// or carriage return passes only the second layer and becomes one backslash and a letter. The
// accented path needs quotes but no escapes.
TEST(AutostartEntry, ExecQuotesWhatTheDesktopEntryRulesReserve) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/tarnwick", "Exec=/usr/bin/tarnwick\n"},
      {"/home/a b/tarnwick", "Exec=\"/home/a b/tarnwick\"\n"},
      {"/x/$HOME\"`\\/t", "Exec=\"/x/\\\\$HOME\\\\\"\\\\`\\\\\\\\/t\"\n"},
      {"/x/a\tb\nc\rd/t", "Exec=\"/x/a\\tb\\nc\\rd/t\"\n"},
      {"/home/josé/t", "Exec=\"/home/josé/t\"\n"},
  };
  for (const auto& [program, line] : cases) {
    // Each expected line ends in a newline, so anything left over after the command would fail the
    // match.
    EXPECT_NE(autostart_entry_text(program).find(line), std::string::npos)
        << program << "\n"
        << autostart_entry_text(program);
  }
}

// Names are compared exactly, including case and trailing spaces, and the reply repeats them
// unchanged; hence the two spaces in the last message.
TEST_F(CommandsTest, UnknownNames) {
  EXPECT_EQ(call("Get_Config", "{}"), "err:command Get_Config not found");
  EXPECT_EQ(call("shell:open", "{}"), "err:command shell:open not found");
  EXPECT_EQ(call("pick_folder ", "{}"), "err:command pick_folder  not found");
}

// The window's own commands never reach the program; the others reach it exactly as the page
// sent them, malformed arguments included, and the program's table does not know the window's.
TEST_F(CommandsTest, TheWindowAnswersItsOwnAndPassesTheRestOnAsTheyCame) {
  EXPECT_EQ(call("open_external", R"({"url":"https://b.example"})"), "ok:null");
  EXPECT_EQ(call("open_external", "{}"), "err:command open_external missing required key url");
  // Leaves the dialog open; the test completes it at its end.
  window_.dispatch("pick_folder", "{}", [](Result<CommandResult>) {});
  EXPECT_TRUE(passed_on_.empty());
  EXPECT_EQ(call("get_status", R"( {"x": [1,2]} )"),
            R"(ok:{"cycle":0,"status":null,"upstream_check":0,"upstream":null})");
  // The name is looked up before the arguments are parsed: the broken "{" gives "not found" and no
  // parse error.
  EXPECT_EQ(call("nope", "{"), "err:command nope not found");
  EXPECT_EQ(passed_on_, (std::vector<std::string>{R"(get_status| {"x": [1,2]} )", "nope|{"}));

  std::optional<std::string> program_answer;
  // Asks the program's table directly, bypassing the window that would have answered.
  table_.dispatch("open_external", R"({"url":"https://b.example"})",
                  [&](Result<CommandResult> r) { program_answer = r ? "ok" : r.error(); });
  EXPECT_EQ(program_answer, "command open_external not found");
  picker_.pending(std::nullopt);
}

TEST_F(CommandsTest, ArgumentErrorsNameTheArgumentAndTheCommand) {
  const std::pair<std::string, std::string> cases[] = {
      {"repo_info|{}", "err:command repo_info missing required key path"},
      {"repo_info|{\"path\":3}",
       "err:invalid args `path` for command `repo_info`: invalid type: number, expected a "
       "string"},
      {"repo_info|{\"path\":\"/\",\"ignore\":[]}",
       "err:invalid args `ignore` for command `repo_info`: invalid type: array, expected a "
       "string"},
      {"open_external|{\"url\":null}",
       "err:invalid args `url` for command `open_external`: invalid type: null, expected a "
       "string"},
      {"save_config|{}", "err:command save_config missing required key config"},
      {"save_config|[]",
       "err:invalid args for command `save_config`: invalid type: array, expected an object"},
  };
  for (const auto& [call_text, reply] : cases) {
    // Splits at the first bar, with the command name before it and the raw arguments after it.
    const auto bar = call_text.find('|');
    EXPECT_EQ(call(call_text.substr(0, bar), call_text.substr(bar + 1)), reply) << call_text;
  }
  // Only the start is compared, as the rest is the parser's own wording.
  EXPECT_NE(call("get_config", "{").find("err:invalid args for command `get_config`: "),
            std::string::npos);
}

TEST_F(CommandsTest, GetConfigBeforeAndAfterSave) {
  // Before any save the reply is a default record: empty texts, with notify_collisions and
  // check_upstream on and the other two switches off.
  EXPECT_EQ(call("get_config", "{}"),
            R"(ok:{"url":"","token":"","user":"","repo_path":"","ignore":"",)"
            R"("notify_collisions":true,"notify_same_file":false,"count_same_lines_only":false,)"
            R"("check_upstream":true})");
  // The keys come in another order than the reply gives them, the switches are left out and so
  // keep their defaults, and the unknown "unused" is ignored.
  EXPECT_EQ(call("save_config",
                 R"({"config":{"ignore":"dist","repo_path":"/w","user":"ana é","token":"t",)"
                 R"("url":"https://b.example/"},"unused":1})"),
            "ok:null");
  // An empty argument text is accepted for a command that takes no arguments.
  EXPECT_EQ(call("get_config", ""),
            R"(ok:{"url":"https://b.example/","token":"t","user":"ana é","repo_path":"/w",)"
            R"("ignore":"dist","notify_collisions":true,"notify_same_file":false,)"
            R"("count_same_lines_only":false,"check_upstream":true})");
  // The token goes to the credential store, and the file keeps the key with an empty value. The
  // reply above still shows the token.
  EXPECT_EQ(credentials_->read().value(), "t");
  EXPECT_NE(test::read_file(file()).find("\"token\": \"\""), std::string::npos);
}

TEST_F(CommandsTest, NotifySwitchIsStoredAndReadBack) {
  EXPECT_EQ(call("save_config", R"({"config":{"url":"u","token":"","user":"n","repo_path":"p",)"
                                R"("notify_collisions":false}})"),
            "ok:null");
  // The switch has to arrive in three places: the record in memory, the reply and the file. The
  // file is written with a space after the colon, the reply without one.
  EXPECT_FALSE(state_.copy().notify_collisions);
  EXPECT_NE(call("get_config", "{}").find(R"("notify_collisions":false,)"), std::string::npos);
  EXPECT_NE(test::read_file(file()).find("\"notify_collisions\": false"), std::string::npos);
}

// The page knows nothing of token_file; its saves must not drop the one set up without it.
TEST_F(CommandsTest, ThePagesSaveKeepsTheTokenFile) {
  test::TempDir dir;
  Config set_up{"u", "", "n", "p", ""};
  set_up.token_file = (dir.path() / "n.token").string();
  // Here only the state holds token_file, so the save has to carry it over from the record in
  // force.
  state_.replace(set_up);
  EXPECT_EQ(
      call("save_config", R"({"config":{"url":"u","token":"t2","user":"n","repo_path":"p"}})"),
      "ok:null");
  EXPECT_EQ(state_.copy().token_file, set_up.token_file);
  // With a token file set, the new token is written there, followed by a newline.
  EXPECT_EQ(test::read_file(set_up.token_file), "t2\n");
  EXPECT_NE(call("get_config", "{}").find(R"("token_file":")"), std::string::npos);
}

TEST_F(CommandsTest, GetStatusGivesTheLastCycleAndUpstreamCheck) {
  // Both counters start at 0 with null beside them. One set and one set_upstream bring each to 1,
  // so a reader can tell a new result from one it has already seen.
  EXPECT_EQ(call("get_status", "{}"),
            R"(ok:{"cycle":0,"status":null,"upstream_check":0,"upstream":null})");
  // No line data is given on either side, so the shared file "a" is graded as the same lines in
  // the whole file. The teammate lists two files but collides in one. The markup in the name must
  // come back unescaped.
  CycleStatus status = read_status(
      {{"a"}, {}},
      nlohmann::json::parse(R"([{"user":"<b>bo</b>","branch":"x","files":["a","b"]}])"));
  status_.set(status);
  // The values are, in order, the upstream branch, the failure text, the commits, the conflicting
  // files and the files left out. The message in the reply is composed from them.
  status_.set_upstream({"origin/main", "", {{"eve", "Fix", {"a"}}}, {"a"}, {"big.iso"}});
  EXPECT_EQ(
      call("get_status", "{}"),
      R"(ok:{"cycle":1,"status":{"title":"🔴 1","reachable":true,)"
      R"("teammates":[{"name":"<b>bo</b>","branch":"x","files":2}],)"
      R"("overlaps":[{"path":"a","teammates":["<b>bo</b>"],"grade":"same lines",)"
      R"("shares":[{"name":"<b>bo</b>","grade":"same lines","text":"same lines, whole file","words":""}]}],)"
      R"("same_lines":1,"collisions":1,"changed":0},)"
      R"("upstream_check":1,"upstream":{"upstream":"origin/main","failure":"",)"
      R"("commits":[{"author":"eve","subject":"Fix","files":["a"]}],"conflicts":["a"],)"
      R"("message":"origin/main has 1 commit that would conflict with your changes in a )"
      R"x((eve: Fix)","left_out":["big.iso"]}})x");
}

// Covers a missing key, a null, a repeated key and a wrong type. The repeated one needs its own
// check, because the JSON parser by default accepts duplicates without a word. A null `ignore` is
// refused here, although repo_info accepts one.
TEST_F(CommandsTest, RejectedConfigWritesNothingAndNamesTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"config":{"url":"u","token":"t","repo_path":"p"}})", "`user`"},
      {R"({"config":{"url":"u","token":"t","user":"n","repo_path":"p","ignore":null}})",
       "`ignore`"},
      {R"({"config":{"url":"u","token":"t","user":"n","user":"m","repo_path":"p"}})", "`user`"},
      {R"({"config":{"url":"u","token":"t","user":"n","repo_path":"p","notify_collisions":"no"}})",
       "`notify_collisions`"},
  };
  for (const auto& [args, key] : cases) {
    const std::string reply = call("save_config", args);
    EXPECT_EQ(reply.rfind("err:", 0), 0u) << args;
    EXPECT_NE(reply.find(key), std::string::npos) << reply;
  }
  // A refused record must change neither the file nor the state.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state_.copy(), Config{});

  // Repeats outside the record's own keys are not the reader's concern.
  EXPECT_EQ(call("save_config",
                 R"({"config":{"url":"u","token":"","user":"n","repo_path":"p","x":1,"x":2},)"
                 R"("other":{"user":1,"user":2}})"),
            "ok:null");
}

TEST_F(CommandsTest, FailedSaveKeepsTheRecordInForce) {
  const Config old{"u", "t", "n", "p", ""};
  state_.replace(old);
  // A directory in the place of config.json makes the write fail with "Is a directory".
  fs::create_directories(file());
  EXPECT_EQ(
      call("save_config", R"({"config":{"url":"v","token":"t2","user":"m","repo_path":"q"}})"),
      "err:Is a directory (os error 21)");
  // The state may take the new record only once the file is written; otherwise the program would
  // run on settings that are lost at the next start.
  EXPECT_EQ(state_.copy(), old);
}

TEST_F(CommandsTest, RepoInfoAnswersInKeyOrder) {
  test::GitRepo repo;
  repo.git({"remote", "add", "origin", "https://example.com/team/shop.git"});
  repo.write("a.txt", "a");
  repo.commit_all();
  repo.write("a.txt", "b");
  repo.write("notes.log", "x");
  // Dumped as JSON, so that special characters in the path are escaped when it is pasted into the
  // arguments.
  const std::string path = nlohmann::json(repo.path()).dump();

  // The two dirty files are the modified a.txt and the untracked notes.log. The repo name is the
  // remote address without its scheme and its .git ending.
  const std::string all_dirty = R"(ok:{"repo":"example.com/team/shop","branch":"main","dirty":2})";
  EXPECT_EQ(call("repo_info", "{\"path\":" + path + "}"), all_dirty);
  EXPECT_EQ(call("repo_info", "{\"path\":" + path + ",\"ignore\":null}"), all_dirty);
  // A list of only blanks and commas holds no pattern, so nothing is ignored and the count stays
  // 2. The next list is trimmed around its comma and covers both files, which gives 0.
  EXPECT_EQ(call("repo_info", "{\"path\":" + path + ",\"ignore\":\" , \"}"), all_dirty);
  EXPECT_EQ(call("repo_info", "{\"path\":" + path + ",\"ignore\":\"*.log, a.txt\"}"),
            R"(ok:{"repo":"example.com/team/shop","branch":"main","dirty":0})");

  test::TempDir plain;
  // A folder outside any repository is a successful answer with empty fields, not an error.
  EXPECT_EQ(call("repo_info", "{\"path\":" + nlohmann::json(plain.str()).dump() + "}"),
            R"(ok:{"repo":"","branch":"","dirty":0})");
}

// With a runner the git calls leave dispatch: the answer comes when the runner delivers it.
// Once the program is ending, work still queued runs no git.
TEST_F(CommandsTest, RepoInfoRunsItsGitCallsThroughTheRunner) {
  test::GitRepo repo;
  repo.write("a.txt", "a");
  // Each pair is the work and the function that takes its result. The test plays the runner by
  // calling the second with what the first returns.
  std::vector<std::pair<SlowWork, Reply>> queued;
  std::stop_source ending;
  CommandTable table(CommandServices{
      state_, settings_,
      [&](SlowWork work, Reply done) { queued.emplace_back(std::move(work), std::move(done)); },
      nullptr, nullptr, ending.get_token()});
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) {
    // The argument text is a temporary that is gone after this statement, while the work runs
    // later, so the queued work must own its copy of the path.
    table.dispatch("repo_info", "{\"path\":" + nlohmann::json(repo.path()).dump() + "}",
                   [&](Result<CommandResult> r) { replies.push_back(r.value().dump()); });
  }
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(replies.empty());
  queued[0].second(queued[0].first());
  // The stop falls between the two jobs: the first has already counted its dirty file, and the
  // second still has to reply, but with empty fields.
  ending.request_stop();
  queued[1].second(queued[1].first());
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"repo":"work","branch":"HEAD","dirty":1})",
                                               R"({"repo":"","branch":"","dirty":0})"}));
}

TEST_F(CommandsTest, OpenExternalOpensOnlyWebAndMailAddresses) {
  for (const char* url : {"https://b.example/x?y", "http://127.0.0.1:8787", "HTTPS://B.EXAMPLE",
                          "mailto:ana@example.com", "not an address", "file:///etc/passwd",
                          "javascript:alert(1)", "smb://host/share", "https:", "/usr/bin/x", ""}) {
    // A refused address also gets "ok:null", so only opened_ shows what the filter let through.
    EXPECT_EQ(call("open_external", nlohmann::json{{"url", url}}.dump()), "ok:null") << url;
  }
  // The scheme is matched without regard to case and the address is handed on unchanged. A bare
  // "https:" with nothing after it is refused.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://b.example/x?y", "http://127.0.0.1:8787",
                                               "HTTPS://B.EXAMPLE", "mailto:ana@example.com"}));
}

TEST_F(CommandsTest, PickFolderAnswersWhenTheDialogCloses) {
  std::vector<std::string> replies;
  const auto record = [&](Result<CommandResult> r) { replies.push_back(r.value().dump()); };
  window_.dispatch("pick_folder", "{}", record);
  // No reply may come before the dialog closes.
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(call("get_config", "{}").rfind("ok:", 0), 0u) << "other calls go ahead";
  picker_.pending(std::string("/home/ana/shop app"));

  window_.dispatch("pick_folder", "{}", record);
  // A cancelled dialog is a normal answer, null, and not an error.
  picker_.pending(std::nullopt);
  EXPECT_EQ(replies, (std::vector<std::string>{R"("/home/ana/shop app")", "null"}));
}

TEST(OpenBoard, OpensTheStoredUrlAsIsOrTheHostedOriginUnderTheOneFilter) {
  AppState state;
  std::vector<std::string> opened;
  const UrlOpener opener = [&](const std::string& u) { opened.push_back(u); };
  // The state still has its empty default url, so this opens the hosted board.
  open_board(state, opener);
  state.replace(Config{"https://b.example/", "", "", "", ""});
  open_board(state, opener);
  state.replace(Config{"file:///etc/passwd", "", "", "", ""});
  open_board(state, opener);
  // Three calls but two entries: the stored file: address was dropped and not replaced by the
  // hosted one.
  EXPECT_EQ(opened, (std::vector<std::string>{kHostedBoardUrl, "https://b.example/"}));
}

}  // namespace
}  // namespace tarnwick
