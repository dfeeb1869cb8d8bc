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

// The Secret Service over the session bus (libsecret). Errors carry libsecret's message.
std::unique_ptr<CredentialStore> make_libsecret_credential_store();

// Keeps the token in memory; for tests and platforms without a store.
std::unique_ptr<CredentialStore> make_memory_credential_store();

}  // namespace tarnwick
