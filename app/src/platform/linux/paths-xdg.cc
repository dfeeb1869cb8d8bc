/*
 * Works out the app's configuration folder from the environment, with the password database as the
 * fallback when HOME is unset or empty. The result is only a path; nothing here creates the
 * folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "paths.h"

namespace tarnwick {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string home_from_passwd() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found null, hence both tests. pw_dir points into buf, so
  // it is returned as a string of its own.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

// $XDG_CONFIG_HOME, else $HOME/.config, joined with kAppId.
class XdgPathResolver : public PathResolver {
 public:
  Result<std::string> app_config_dir() override;
};

Result<std::string> XdgPathResolver::app_config_dir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string base = env_or_empty("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') {
    std::string home = env_or_empty("HOME");
    if (home.empty()) home = home_from_passwd();
    if (home.empty()) return Error{"the home directory could not be determined"};
    base = home + "/.config";
  }
  if (base.back() != '/') base += '/';
  return base + kAppId;
}

}  // namespace

std::unique_ptr<PathResolver> make_platform_path_resolver() {
  return std::make_unique<XdgPathResolver>();
}

}  // namespace tarnwick
