/*
 * Holds the token in one optional string that lasts as long as the object, with a mutex around
 * each operation so threads can share a store.
 */
#include <mutex>

#include "credential-store.h"

namespace tarnwick {
namespace {

class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(mu_);
    // The result is copied from token_ before the lock is released.
    return token_;
  }
  Status write(const std::string& token) override {
    std::lock_guard lock(mu_);
    token_ = token;
    return ok_status();
  }
  Status remove() override {
    std::lock_guard lock(mu_);
    token_.reset();
    return ok_status();
  }

 private:
  std::mutex mu_;
  std::optional<std::string> token_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_memory_credential_store() {
  return std::make_unique<MemoryCredentialStore>();
}

}  // namespace tarnwick
