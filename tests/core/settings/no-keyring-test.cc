// The token on a session bus without any Secret Service: CTest runs this program through
// tests/support/with-session.sh --no-keyring.
#include <filesystem>

#include <gtest/gtest.h>

#include "config.h"
#include "credential-store.h"
#include "paths.h"
#include "temp-dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A failed read carries an error, which differs from the successful read of nullopt that an absent
// item gives. Reading and writing fail with the same text because the service behind both is what
// cannot be reached.
TEST(NoKeyring, ReadingAndWritingFailWithLibsecretsText) {
  auto store = make_platform_credential_store();
  const auto read = store->read();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("org.freedesktop.secrets"), std::string::npos) << read.error();
  const Status written = store->write("t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), read.error());
}

// Loading succeeds although the store cannot be read, and takes the token from the settings file.
// Storing then has to fail before it touches that file, or the only copy of the token could be
// lost.
TEST(NoKeyring, LoadKeepsTheFileTokenAndStoreWritesNothing) {
  test::TempDir root;
  test::ScopedEnv env("XDG_CONFIG_HOME", root.str());
  const auto file = root.path() / "com.quillfen.tarnwick" / "config.json";
  const std::string text = R"({"url":"u","token":"from-file","user":"n","repo_path":"p"})";
  test::write_file(file, text);

  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  auto credentials = make_platform_credential_store();
  SettingsStore store(*paths, *credentials);
  const Config loaded = store.load_config().value();
  EXPECT_EQ(loaded, (Config{"u", "from-file", "n", "p", ""}));

  const Status stored = store.store_config(loaded);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), credentials->read().error());
  // The original text is compact JSON, so even a rewrite with equal values would show if its
  // spacing differed.
  EXPECT_EQ(test::read_file(file), text);
}

// Without a Secret Service the token file is where the token comes from.
TEST(NoKeyring, TheTokenFileStandsInForTheSecretService) {
  test::TempDir root;
  test::ScopedEnv env("XDG_CONFIG_HOME", root.str());
  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  auto credentials = make_platform_credential_store();
  SettingsStore store(*paths, *credentials);
  Config config{"https://b", "secret", "ann", "/w", ""};
  config.token_file = (root.path() / "config.token").string();
  ASSERT_TRUE(store.store_config(config));
  // The round trip works because a named token file is enough when the store cannot be read.
  EXPECT_EQ(store.load_config().value(), config);

  // With neither a token file nor a token in the settings, only the store is left to ask, so its
  // error is what load_token reports.
  Config without = config;
  without.token_file.clear();
  without.token.clear();
  const Status none = store.load_token(without);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("org.freedesktop.secrets"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace tarnwick
