// Runs against a real Secret Service: CTest starts these suites through
// tests/support/with-session.sh (a private session bus with an unlocked keyring, or
// --no-keyring for a bus without any Secret Service).
#include <gtest/gtest.h>

#include "config.h"
#include "credential-store.h"
#include "temp-dir.h"

namespace tarnwick {
namespace {

// The keyring item outlives this program, so the leading remove makes it absent whatever ran
// before in the same session. The non-ASCII replacement shows that the token comes back with its
// bytes unchanged.
TEST(Keyring, ReadWriteReplaceRemove) {
  auto store = make_platform_credential_store();
  ASSERT_TRUE(store->remove());
  EXPECT_EQ(store->read().value(), std::nullopt);
  ASSERT_TRUE(store->write("first"));
  ASSERT_TRUE(store->write("second token é"));
  EXPECT_EQ(store->read().value(), "second token é");
  // A second store object sees the value too, so it lives in the keyring and not in the first
  // object.
  EXPECT_EQ(make_platform_credential_store()->read().value(), "second token é");
  ASSERT_TRUE(store->remove());
  ASSERT_TRUE(store->remove()) << "removing an absent item succeeds";
  EXPECT_EQ(store->read().value(), std::nullopt);
}

TEST(Keyring, StoredSettingsSurviveARestartWithTheirToken) {
  test::TempDir root;
  test::ScopedEnv env("XDG_CONFIG_HOME", root.str());
  const Config saved{"https://board.example", "secret-token", "ana", "/w/shop", "dist"};
  {
    const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
    auto credentials = make_platform_credential_store();
    SettingsStore store(*paths, *credentials);
    ASSERT_TRUE(store.store_config(saved));
  }
  // The raw text is searched instead of a parsed field, so the token would be found under whatever
  // key it had been written.
  const std::string file = test::read_file(root.path() / "com.quillfen.tarnwick" / "config.json");
  EXPECT_EQ(file.find("secret-token"), std::string::npos);

  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  auto credentials = make_platform_credential_store();
  SettingsStore restarted(*paths, *credentials);
  // Both objects are new here, so the token can only have come back through the keyring.
  EXPECT_EQ(restarted.load_config().value(), saved);
  ASSERT_TRUE(credentials->remove());
}

}  // namespace
}  // namespace tarnwick
