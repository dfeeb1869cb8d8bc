// Runs against a real Secret Service: CTest starts these suites through
// tests/support/with-session.sh (a private session bus with an unlocked keyring, or
// --no-keyring for a bus without any Secret Service).
#include <gtest/gtest.h>

#include "config.h"
#include "credential-store.h"
#include "support.h"

namespace tarnwick {
namespace {

// Begins and ends with remove because the keyring outlives the store object, and an item left by
// another test would spoil the first read.
TEST(Keyring, ReadWriteReplaceRemove) {
  auto store = make_libsecret_credential_store();
  ASSERT_TRUE(store->remove());
  // A missing item is a successful read with no value, which is distinct from a failed read.
  EXPECT_EQ(store->read().value(), std::nullopt);
  ASSERT_TRUE(store->write("first"));
  // The second write replaces the first item; it does not add another.
  ASSERT_TRUE(store->write("second token é"));
  EXPECT_EQ(store->read().value(), "second token é");
  // A new store object finds the token, so it lives in the keyring and not in the object.
  EXPECT_EQ(make_libsecret_credential_store()->read().value(), "second token é");
  ASSERT_TRUE(store->remove());
  ASSERT_TRUE(store->remove()) << "removing an absent item succeeds";
  EXPECT_EQ(store->read().value(), std::nullopt);
}

TEST(Keyring, StoredSettingsSurviveARestartWithTheirToken) {
  test::TempDir root;
  test::ScopedEnv env("XDG_CONFIG_HOME", root.str());
  const Config saved{"https://board.example", "secret-token", "ana", "/w/shop", "dist"};
  {
    // The block destroys the first store and its helpers, so the second one knows only what was
    // saved.
    XdgPathResolver paths;
    auto credentials = make_libsecret_credential_store();
    SettingsStore store(paths, *credentials);
    ASSERT_TRUE(store.store_config(saved));
  }
  const std::string file = test::read_file(root.path() / "com.quillfen.tarnwick" / "config.json");
  EXPECT_EQ(file.find("secret-token"), std::string::npos);

  XdgPathResolver paths;
  auto credentials = make_libsecret_credential_store();
  SettingsStore restarted(paths, *credentials);
  // Equality includes the token, which is not in the file and so must come from the keyring.
  EXPECT_EQ(restarted.load_config().value(), saved);
  ASSERT_TRUE(credentials->remove());
}

// Without a Secret Service, reading is an error and not an empty result.
TEST(NoKeyring, ReadingAndWritingFailWithLibsecretsText) {
  auto store = make_libsecret_credential_store();
  const auto read = store->read();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("org.freedesktop.secrets"), std::string::npos) << read.error();
  const Status written = store->write("t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), read.error());
}

TEST(NoKeyring, LoadKeepsTheFileTokenAndStoreWritesNothing) {
  test::TempDir root;
  test::ScopedEnv env("XDG_CONFIG_HOME", root.str());
  const auto file = root.path() / "com.quillfen.tarnwick" / "config.json";
  const std::string text = R"({"url":"u","token":"from-file","user":"n","repo_path":"p"})";
  test::write_file(file, text);

  XdgPathResolver paths;
  auto credentials = make_libsecret_credential_store();
  SettingsStore store(paths, *credentials);
  // Loading succeeds despite the failing keyring, since the file itself has a token.
  const Config loaded = store.load_config().value();
  EXPECT_EQ(loaded, (Config{"u", "from-file", "n", "p", ""}));

  // Storing has to put the token in the keyring first. When that fails, the file must stay as it
  // was, because it holds the only copy of the token.
  const Status stored = store.store_config(loaded);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), credentials->read().error());
  EXPECT_EQ(test::read_file(file), text);
}

}  // namespace
}  // namespace tarnwick
