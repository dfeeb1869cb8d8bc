/*
 * Checks the settings from their JSON text up to the record held in memory. The text tests run
 * config_file_text, parse_json_checking_duplicates and parse_config on strings alone. The store
 * tests do real file work in a temporary folder that XDG_CONFIG_HOME points to, with a scripted
 * credential store whose token and failures each case sets. Storing splits a Config: the token
 * goes to the credential store and the rest to config.json, with an empty token there; loading
 * joins the two again. The last tests cover the folder lookup and AppState on their own.
 */
#include "config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp-dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The token is empty, so config_file_text of this record is also exactly what store_config leaves
// on disk; the symlink test relies on that. The four switches are not given and take their
// defaults.
const Config kExample{"https://board.example", "", "demo-user", "/Users/demo-user/work/shop-app",
                      ".env*, *.pem"};

// The whole text is compared, so key order, the two-space indent and the missing newline after the
// closing brace are all part of the format. The switches are written even when they hold their
// defaults.
TEST(ConfigFileText, IsTheDocumentedFormatByteForByte) {
  EXPECT_EQ(config_file_text(kExample).value(),
            "{\n"
            "  \"url\": \"https://board.example\",\n"
            "  \"token\": \"\",\n"
            "  \"user\": \"demo-user\",\n"
            "  \"repo_path\": \"/Users/demo-user/work/shop-app\",\n"
            "  \"ignore\": \".env*, *.pem\",\n"
            "  \"notify_collisions\": true,\n"
            "  \"notify_same_file\": false,\n"
            "  \"count_same_lines_only\": false,\n"
            "  \"check_upstream\": true\n"
            "}");
}

TEST(ConfigFileText, EscapesOnlyWhatJsonRequires) {
  Config c;
  c.user = "q\" b\\ \b\f\n\r\t \x01\x1F\x7F é 🟢 \u2028 /";
  const std::string text = config_file_text(c).value();
  EXPECT_NE(text.find(R"("user": "q\" b\\ \b\f\n\r\t \u0001\u001f)"
                      "\x7F"
                      " é 🟢 \u2028 /\""),
            std::string::npos)
      << text;
}

// A null rule means that no duplicate is tolerated, wherever it stands. parse_config is more
// lenient, as its own cases show.
TEST(ParseJson, WithoutARuleRejectsDuplicateKeysAtAnyDepthNamingTheKey) {
  const auto parse_json_strict = [](std::string_view text) {
    return parse_json_checking_duplicates(text, nullptr);
  };
  auto top = parse_json_strict(R"({"user":"a","user":"b"})");
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().find("`user`"), std::string::npos) << top.error();
  auto nested = parse_json_strict(R"({"a":[{"k":1},{"x":{"k":1,"k":2}}]})");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("`k`"), std::string::npos) << nested.error();
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_json_strict(R"({"a":{"k":1},"b":{"k":1},"k":[{"k":1},{"k":2}]})"));
}

// Rules for reading: the four string keys in `base` are required in any order, `ignore` and the
// switches are optional but must have the right type, and unknown keys are skipped. Only
// whitespace may follow the object.
TEST(ParseConfig, ReaderRules) {
  const char* base = R"("url":"u","token":"t","user":"n","repo_path":"p")";
  struct Case {
    std::string text;
    bool accepted;
    // Null where only the outcome is checked: for accepted texts, and for rejected ones where no
    // single key is to blame.
    const char* key_in_error;
  };
  // Duplicates count only for known keys at the top level: a second `user` is rejected, while two
  // `x` keys, or two `url` keys inside the unknown `y`, pass. The cases with NUL bytes give a
  // length, since a NUL would otherwise end the C string and the case would test nothing.
  const Case cases[] = {
      {std::string("{") + base + "}", true, nullptr},
      {std::string("{") + base + R"(,"ignore":"i"})", true, nullptr},
      {std::string(" \n{") + base + R"(,"extra":{"any":[null]}}  )" + "\n\n\t", true, nullptr},
      {R"({"repo_path":"p","user":"n","token":"t","url":"u"})", true, nullptr},
      {R"({"url":"u","token":"t","repo_path":"p"})", false, "user"},
      {R"({"token":"t","user":"n","repo_path":"p"})", false, "url"},
      {R"({"url":"u","user":"n","repo_path":"p"})", false, "token"},
      {R"({"url":"u","token":"t","user":"n"})", false, "repo_path"},
      {std::string("{") + base + R"(,"ignore":null})", false, "ignore"},
      {std::string("{") + base + R"(,"ignore":1})", false, "ignore"},
      {R"({"url":"u","token":null,"user":"n","repo_path":"p"})", false, "token"},
      {R"({"url":"u","token":"t","user":7,"repo_path":"p"})", false, "user"},
      {std::string("{") + base + R"(,"user":"again"})", false, "user"},
      {std::string("{") + base + R"(,"ignore":"a","ignore":"b"})", false, "ignore"},
      {std::string("{") + base + R"(,"notify_collisions":false})", true, nullptr},
      {std::string("{") + base + R"(,"notify_collisions":"off"})", false, "notify_collisions"},
      {std::string("{") + base + R"(,"notify_collisions":true,"notify_collisions":false})", false,
       "notify_collisions"},
      {std::string("{") + base + R"(,"notify_same_file":1})", false, "notify_same_file"},
      {std::string("{") + base + R"(,"count_same_lines_only":null})", false,
       "count_same_lines_only"},
      {std::string("{") + base + R"(,"check_upstream":"yes"})", false, "check_upstream"},
      {std::string("{") + base + R"(,"check_upstream":true,"check_upstream":true})", false,
       "check_upstream"},
      {std::string("{") + base + R"(,"x":1,"x":2,"y":{"url":1,"url":2}})", true, nullptr},
      {std::string("{") + base + "} x", false, nullptr},
      {std::string("{") + base + "}{}", false, nullptr},
      {std::string("{") + base + "}" + std::string(4, '\0'), false, nullptr},
      {std::string("{") + base + "}" + std::string("\0 x", 3), false, nullptr},
      {std::string("{") + base, false, nullptr},
      {"[]", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    const Result<Config> config = parse_config(c.text);
    EXPECT_EQ(config.ok(), c.accepted) << c.text;
    if (!config.ok() && c.key_in_error != nullptr) {
      EXPECT_NE(config.error().find(c.key_in_error), std::string::npos)
          << c.text << " -> " << config.error();
    }
  }
  // Each field gets a letter of its own, so a value read into the wrong field would show.
  EXPECT_EQ(parse_config(std::string("{") + base + "}").value(), (Config{"u", "t", "n", "p", ""}));
  EXPECT_FALSE(parse_config(std::string("{") + base + R"(,"notify_collisions":false})")
                   .value()
                   .notify_collisions);
  // The later switches: missing keys keep their defaults, given ones are read.
  const Config defaults = parse_config(std::string("{") + base + "}").value();
  EXPECT_FALSE(defaults.notify_same_file);
  EXPECT_FALSE(defaults.count_same_lines_only);
  EXPECT_TRUE(defaults.check_upstream);
  // Each value is the opposite of its default, so a switch that parsing passed over would fail
  // here.
  const Config flipped =
      parse_config(
          std::string("{") + base +
          R"(,"notify_same_file":true,"count_same_lines_only":true,"check_upstream":false})")
          .value();
  EXPECT_TRUE(flipped.notify_same_file);
  EXPECT_TRUE(flipped.count_same_lines_only);
  EXPECT_FALSE(flipped.check_upstream);
}

// The text can hold the token, so an error may give the position but no part of the input. Columns
// count from 1 and mark where parsing failed. In the first case the bare word starts at column 12;
// its `t` could still begin `true`, so the error falls on the `o` at 13. In the second the text
// ends after column 21, so the error is at 22, one past the end.
TEST(ParseConfig, ASyntaxErrorSaysWhereButNeverQuotesTheText) {
  // Tokens typed in by hand, each breaking the file in its own way.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"url\":\"u\",\n  \"token\": tok-SECRET-1}", "line 2, column 13"},
      {"{\"url\":\"u\",\n\"token\":\"tok-SECRET-2", "line 2, column 22"},
      {"{\"token\":\"tok-SECRET-3\" \"tok-SECRET-3\"}", "line 1, column 38"},
      {"{\"token\":\"tok-SECRET-4\u0001\"}", "line 1, column 23"},
  };
  for (const auto& [text, where] : cases) {
    const Result<Config> config = parse_config(text);
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error().find("SECRET"), std::string::npos) << config.error();
    EXPECT_EQ(config.error(), "syntax error at " + where) << text;
  }
}

// A credential store that refuses or fails on request.
class ScriptedCredentials : public CredentialStore {
 public:
  Result<std::optional<std::string>> read() override {
    // Checked before the token is looked at, so a failing store hides even a token that is set.
    if (fail_read) return Error{"store locked"};
    return token;
  }
  Status write(const std::string& t) override {
    if (fail_write) return Error{"store refused"};
    token = t;
    return ok_status();
  }
  // Shares fail_write with write(), so one flag makes the store refuse both a new token and the
  // removal of the old one.
  Status remove() override {
    if (fail_write) return Error{"store refused"};
    token.reset();
    return ok_status();
  }
  // Without a value there is no stored item, which is different from an item holding an empty
  // string.
  std::optional<std::string> token;
  bool fail_read = false;
  bool fail_write = false;
};

// Stands for a system on which the settings folder cannot be determined.
class FailingResolver : public PathResolver {
 public:
  Result<std::string> app_config_dir() override { return Error{"no home"}; }
};

// Member order matters: root_ must exist before env_ takes its path, and paths_ and credentials_
// before store_ is built on them. Destruction runs the other way round, so the folder goes last.
class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() : env_("XDG_CONFIG_HOME", root_.str()) {}

  // Repeats the folder and file name the store is expected to choose, so a change of either in the
  // store fails these tests.
  fs::path dir() const { return root_.path() / "com.quillfen.tarnwick"; }
  fs::path file() const { return dir() / "config.json"; }
  void write_config(const std::string& text) const { test::write_file(file(), text); }
  // For cases where loading must succeed; a broken settings file counts as success too and gives
  // the default record.
  Config load() { return store_.load_config().value(); }

  test::TempDir root_;
  test::ScopedEnv env_;
  const std::unique_ptr<PathResolver> paths_ = make_platform_path_resolver();
  ScriptedCredentials credentials_;
  SettingsStore store_{*paths_, credentials_};
};

// Loading creates the folder but no file; config.json appears only when something is stored.
TEST_F(SettingsStoreTest, FirstStartGivesTheDefaultRecordAndCreatesTheFolder) {
  EXPECT_EQ(load(), Config{});
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_FALSE(fs::exists(file()));
}

// The token comes from the credential store, so it survives a broken file: the result is the
// default record plus "kept", and nothing of the file's own values, not even those that could be
// read.
TEST_F(SettingsStoreTest, RejectedFilesGiveTheDefaultRecordWithTheStoredToken) {
  credentials_.token = "kept";
  for (const std::string& bad : std::vector<std::string>{
           R"({"url":"u","token":"t","user":"n","repo_path":"p","url":"v"})",
           R"({"url":"u","token":"t","repo_path":"p"})",
           R"({"url":"u","token":"t","user":"n","repo_path":"p","ignore":null})",
           R"({"url":"u","token":"t","user":"n","repo_path":"p"} trailing)",
           // A file cut short by a crash can end in NUL bytes.
           std::string(R"({"url":"u","token":"t","user":"n","repo_path":"p"})") +
               std::string(8, '\0'),
           "{\"url\":\"\xFF\",\"token\":\"t\",\"user\":\"n\",\"repo_path\":\"p\"}"}) {
    write_config(bad);
    EXPECT_EQ(load(), (Config{"", "kept", "", "", ""})) << bad;
    EXPECT_EQ(test::read_file(file()), bad) << "a bad file is left untouched";
  }
}

// A settings file that is no regular file, or far too large, must neither block nor be read in
// full: it counts as broken and stays where it is.
TEST_F(SettingsStoreTest, NonRegularOrHugeFilesGiveTheDefaultRecordAndStay) {
  credentials_.token = "kept";
  const std::string valid = R"({"url":"u","token":"t","user":"n","repo_path":"p"})";
  fs::create_directories(dir());
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a load
  // that did not check the file type first would hang here. The padded text comes to 1048577
  // bytes, one more than 1 << 20, and is otherwise valid, so only its size can reject it.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }},
      {"folder", [&] { fs::create_directory(file()); }},
      {"valid text padded past 1 MiB",
       [&] { write_config(valid + std::string((1 << 20) + 1 - valid.size(), ' ')); }},
  };
  for (const auto& [name, make] : cases) {
    make();
    // symlink_status looks at the link itself, so a link replaced by a regular file would be
    // noticed.
    const auto before = fs::symlink_status(file()).type();
    EXPECT_EQ(load(), (Config{"", "kept", "", "", ""})) << name;
    EXPECT_EQ(fs::symlink_status(file()).type(), before) << name;
    // Frees the name for the next case; for the link, remove_all deletes the link and not what it
    // points to.
    fs::remove_all(file());
  }
  // The limit leaves room: a valid file of just under 1 MiB is still read.
  write_config(valid + std::string((1 << 20) - valid.size(), ' '));
  // This file is exactly 1 << 20 = 1048576 bytes long. Its own token "t" loses to the stored
  // "kept".
  EXPECT_EQ(load(), (Config{"u", "kept", "n", "p", ""}));
}

TEST_F(SettingsStoreTest, FileTokenIsUsedUntilTheNextStoreMovesIt) {
  write_config(R"({"url":"u","token":"from-file","user":"n","repo_path":"p"})");
  // Nothing is in the credential store yet, so the token in the file counts. Loading does not move
  // it; that happens on the next store.
  const Config loaded = load();
  EXPECT_EQ(loaded, (Config{"u", "from-file", "n", "p", ""}));

  ASSERT_TRUE(store_.store_config(loaded));
  EXPECT_EQ(credentials_.token, "from-file");
  EXPECT_EQ(test::read_file(file()),
            "{\n  \"url\": \"u\",\n  \"token\": \"\",\n  \"user\": \"n\",\n"
            "  \"repo_path\": \"p\",\n  \"ignore\": \"\",\n  \"notify_collisions\": true,\n"
            "  \"notify_same_file\": false,\n  \"count_same_lines_only\": false,\n"
            "  \"check_upstream\": true\n}");
  // The record is the same as before, though its token now comes from the credential store.
  EXPECT_EQ(load(), loaded);
}

TEST_F(SettingsStoreTest, StoreThenRestartGivesTheRecordBackAndExtraKeysGo) {
  write_config(R"({"url":"u","token":"","user":"n","repo_path":"p","extra":1})");
  // The quotes and the line break in the name must survive the trip through JSON; in the file the
  // break is written as the two characters \n.
  Config c{"https://b.example/", "tok", "ana \"q\"\nbé", "/w/shop", "dist, *.log"};
  ASSERT_TRUE(store_.store_config(c));
  EXPECT_EQ(test::read_file(file()).find("extra"), std::string::npos);
  EXPECT_NE(test::read_file(file()).find(R"("user": "ana \"q\"\nbé")"), std::string::npos);

  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  // A second store over the same folder and credentials plays the restart: whatever it returns
  // must have come from those two places.
  SettingsStore restarted(*paths, credentials_);
  EXPECT_EQ(restarted.load_config().value(), c);

  c.token.clear();
  ASSERT_TRUE(store_.store_config(c));
  EXPECT_FALSE(credentials_.token.has_value()) << "an empty token removes the item";
  EXPECT_EQ(load().token, "");
}

// A credential store that cannot be read does not make loading fail; the token in the file is the
// fallback, even though another one is stored.
TEST_F(SettingsStoreTest, UnreadableCredentialStoreKeepsTheFileToken) {
  write_config(R"({"url":"u","token":"file","user":"n","repo_path":"p"})");
  credentials_.token = "stored";
  credentials_.fail_read = true;
  EXPECT_EQ(load().token, "file");
}

// The file must stay as it was when the token is refused. The new text carries an empty token, so
// writing it anyway could wipe out the only copy of a token still held in the file.
TEST_F(SettingsStoreTest, RefusedTokenWritesNothing) {
  write_config("old");
  credentials_.fail_write = true;
  const Status s = store_.store_config(Config{"u", "t", "n", "p", ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "store refused");
  EXPECT_EQ(test::read_file(file()), "old");
}

TEST_F(SettingsStoreTest, FailedWriteGivesTheOsTextAndLeavesNoTemporaryFile) {
  fs::create_directories(file());  // a folder where the file should be
  const Status s = store_.store_config(Config{"u", "t", "n", "p", ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Is a directory (os error 21)");
  // The one entry is the config.json folder itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// Building the store succeeds; the resolver's error comes up in each call that needs the folder,
// with the same prefix.
TEST_F(SettingsStoreTest, UnnameableFolderFailsWithNoAppConfigDir) {
  FailingResolver paths;
  SettingsStore store(paths, credentials_);
  EXPECT_EQ(store.config_path().error(), "no app config dir: no home");
  EXPECT_EQ(store.load_config().error(), "no app config dir: no home");
  EXPECT_EQ(store.store_config(Config{}).error(), "no app config dir: no home");
}

// The new text has to reach the link's target. Renaming a temporary file onto the link's own path
// would replace the link and leave the target with its old text.
TEST_F(SettingsStoreTest, SymlinkedSettingsFileStaysASymlink) {
  const fs::path target = root_.path() / "dotfiles" / "tarnwick.json";
  test::write_file(target, "{}");
  fs::create_directories(dir());
  fs::create_symlink(target, file());
  ASSERT_TRUE(store_.store_config(kExample));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(test::read_file(target), config_file_text(kExample).value());
}

TEST(PlatformPathResolver, UsesXdgConfigHomeElseHomeDotConfig) {
  // Made before any variable is set, so the answers below are right only if the resolver reads the
  // environment on each call.
  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(paths->app_config_dir().value(), "/x/config/com.quillfen.tarnwick");
  }
  test::ScopedEnv home("HOME", "/home/ana");
  // An empty or relative XDG_CONFIG_HOME counts as unset, and the folder falls back to .config
  // under HOME.
  for (const char* ignored : {"", "relative/path"}) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(paths->app_config_dir().value(), "/home/ana/.config/com.quillfen.tarnwick");
  }
}

TEST(AppState, CopiesAndReplacesTheWholeRecord) {
  AppState state;
  EXPECT_EQ(state.copy(), Config{});
  state.replace(kExample);
  // The copy is independent: changing it leaves the shared record alone until replace() is called.
  Config copy = state.copy();
  copy.user = "changed";
  EXPECT_EQ(state.copy(), kExample);
}

}  // namespace
}  // namespace tarnwick
