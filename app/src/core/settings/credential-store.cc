/*
 * Picks the credential account by comparing resolved paths, so a default settings file reached
 * through a symlink or ".." still gets the plain account name.
 */
#include "credential-store.h"

#include <filesystem>

namespace tarnwick {

std::string token_account(const std::string& settings_file, const std::string& default_file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = fs::weakly_canonical(settings_file, ec);
  const fs::path standard = fs::weakly_canonical(default_file, ec);
  if (file == standard) return kDefaultTokenAccount;
  return std::string(kDefaultTokenAccount) + ":" + file.string();
}

}  // namespace tarnwick
