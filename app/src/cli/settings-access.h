#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config.h"
#include "credential-store.h"
#include "paths.h"
#include "result.h"

namespace tarnwick::cli {

// How long a command waits for the Secret Service before it counts as not reachable (a locked
// keyring may wait for a password no one can type over SSH).
inline constexpr std::chrono::milliseconds kKeyringPatience{5'000};

// The settings file a command works with, and its token's stores.
struct Settings {
  std::string file;  // absolute
  bool is_default = true;
  const std::unique_ptr<PathResolver> paths = make_platform_path_resolver();
  std::shared_ptr<CredentialStore> credentials;
  std::unique_ptr<SettingsStore> store;
};

// The settings named by --config (empty: the default file), with the Secret Service item that
// belongs to that file, asked with at most `patience` per call.
Result<std::unique_ptr<Settings>> open_settings(
    const std::string& config_option, std::chrono::milliseconds patience = kKeyringPatience);

// The settings record with its token for a command that uses them: a settings file that is
// there but cannot be read or parsed is an error naming the file and why (never its text); a
// missing file gives the empty record, not set up yet.
Result<Config> load_settings(Settings& settings, std::string* token_problem);

// Wraps a credential store so that no call takes longer than `patience`: a call still running
// then counts as "the Secret Service did not answer" and is left to finish on its own thread.
std::shared_ptr<CredentialStore> bounded_credential_store(std::shared_ptr<CredentialStore> inner,
                                                          std::chrono::milliseconds patience);

// Whether a reporter (the desktop program or `tarnwick --headless`) runs with `settings_file`.
bool reporter_running(const std::string& settings_file);

}  // namespace tarnwick::cli
