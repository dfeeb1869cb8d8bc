/*
 * Checks the token file by itself and then as part of the settings. The first tests write real
 * files, change their mode or owner, and compare what the read, write and remove functions return.
 * The later ones point XDG_CONFIG_HOME at a temporary folder and run SettingsStore over an
 * in-memory credential store, so no keyring is needed. There a token in the store takes precedence
 * over the one in the file, and storing to a file therefore has to clear the store.
 */
#include "token-file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config.h"
#include "credential-store.h"
#include "paths.h"
#include "temp-dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Each row writes one file and sets its mode before reading. The "read-only" row also fixes the
// parsing: "  t0k  \nsecond line" yields "t0k", so only the first line counts and the blanks
// around it are dropped.
TEST(TokenFile, ReadsOnlyAPrivateRegularFileOfThisUser) {
  test::TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    const char* text;
    const char* error;  // nullptr: the token "t0k" is read
  };
  const Case cases[] = {
      {"private", 0600, false, "t0k\n", nullptr},
      {"read-only", 0400, false, "  t0k  \nsecond line", nullptr},
      {"readable", 0644, false, "t0k\n", "may be read or changed by others (mode 0644)"},
      {"group-writable", 0620, false, "t0k\n", "(mode 0620)"},
      {"foreign", 0600, true, "t0k\n", "belongs to another user"},
      {"blank", 0600, false, " \n", "is empty"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / c.name;
    test::write_file(file, c.text);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is. Root could still open the foreign file despite mode
    // 0600, so the refusal has to come from comparing owners.
    if (c.other_owner && ::chown(file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
      continue;  // only root can give a file away
    }
    const auto token = read_token_file(file.string());
    if (c.error == nullptr) {
      // Comparing the error text when reading fails puts the reason into the test's output.
      EXPECT_EQ(token.ok() ? token.value() : token.error(), "t0k") << c.name;
    } else {
      ASSERT_FALSE(token) << c.name;
      EXPECT_NE(token.error().find(c.error), std::string::npos) << token.error();
      // The message names the path as well, so the user can tell which file to mend.
      EXPECT_NE(token.error().find(file.string()), std::string::npos) << token.error();
    }
  }
  EXPECT_NE(read_token_file((dir.path() / "missing").string()).error().find("cannot read"),
            std::string::npos);
  EXPECT_NE(read_token_file(dir.str()).error().find("not a regular file"), std::string::npos);
}

// The first write also has to create the "sub" folder.
TEST(TokenFile, WritingReplacesTheFileWithAPrivateOne) {
  test::TempDir dir;
  const fs::path file = dir.path() / "sub" / "config.token";
  ASSERT_TRUE(write_token_file(file.string(), "first"));
  // The file is loosened to 0644 first, because overwriting it in place would keep that mode and
  // the 0600 check below would catch it.
  test::write_file(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(write_token_file(file.string(), "second"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_token_file(file.string()).value(), "second");
  ASSERT_TRUE(remove_token_file(file.string()));
  EXPECT_FALSE(fs::exists(file));
  // Removing an absent file counts as success, so callers need not check for it first.
  EXPECT_TRUE(remove_token_file(file.string()));
}

// The settings name a token file: the token goes there (never into the settings file), and
// comes back from there while the credential store has none; an item in the store wins.
TEST(TokenFile, SettingsWithATokenFileKeepTheTokenThere) {
  test::TempDir root;
  test::ScopedEnv env("XDG_CONFIG_HOME", root.str());
  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  auto credentials = make_memory_credential_store();
  SettingsStore store(*paths, *credentials);
  Config config{"https://b", "secret", "ann", "/w", ""};
  config.token_file = (root.path() / "ann.token").string();
  // An older token is put in the store so that the test can see store_config remove it.
  ASSERT_TRUE(credentials->write("stale"));
  ASSERT_TRUE(store.store_config(config));

  EXPECT_EQ(read_token_file(config.token_file).value(), "secret");
  EXPECT_FALSE(credentials->read().value()) << "the store's item would win over the file";
  const std::string text = test::read_file(store.config_path().value());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"token_file\": \"" + config.token_file + "\""), std::string::npos);
  EXPECT_EQ(store.load_config().value(), config);

  // The file still holds "secret" at this point, so the result shows which source is asked first.
  ASSERT_TRUE(credentials->write("from-store"));
  EXPECT_EQ(store.load_config().value().token, "from-store");
}

// Loading still succeeds, so the other settings stay usable. The refusal travels through the
// optional out-parameter, and the token is left empty.
TEST(TokenFile, ABadTokenFileIsReportedAndLeavesTheTokenEmpty) {
  test::TempDir root;
  test::ScopedEnv env("XDG_CONFIG_HOME", root.str());
  const fs::path token = root.path() / "open.token";
  test::write_file(token, "t0k\n");
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
  test::write_file(root.path() / "com.quillfen.tarnwick" / "config.json",
                   R"({"url":"u","token":"","user":"n","repo_path":"p","token_file":")" +
                       token.string() + "\"}");
  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  auto credentials = make_memory_credential_store();
  SettingsStore store(*paths, *credentials);
  std::string problem;
  EXPECT_EQ(store.load_config(&problem).value().token, "");
  EXPECT_NE(problem.find("mode 0644"), std::string::npos) << problem;
}

}  // namespace
}  // namespace tarnwick
