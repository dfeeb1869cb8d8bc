#pragma once

#include <memory>
#include <optional>
#include <string>

#include "result.h"

namespace tarnwick {

// The platform's store for the user's bearer token: one item belonging to the application.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The item's text, std::nullopt when absent; an error when the store cannot be read.
  virtual Result<std::optional<std::string>> read() = 0;
  // Adds or replaces the item.
  virtual Status write(const std::string& token) = 0;
  // Removes the item; an absent item counts as success.
  virtual Status remove() = 0;
};

// The item of the default settings file; a reporter with a settings file of its own keeps its
// token under an account named for that file (token_account).
inline constexpr const char* kDefaultTokenAccount = "bearer-token";

// The account of the token that belongs to `settings_file` (an absolute path), whose default
// is `default_file`.
std::string token_account(const std::string& settings_file, const std::string& default_file);

// This platform's store (on Linux the Secret Service over the session bus, through libsecret),
// the item whose "account" attribute is `account`. Errors carry the store's own message.
std::unique_ptr<CredentialStore> make_platform_credential_store(
    std::string account = kDefaultTokenAccount);

// Keeps the token in memory; for tests and platforms without a store.
std::unique_ptr<CredentialStore> make_memory_credential_store();

}  // namespace tarnwick
