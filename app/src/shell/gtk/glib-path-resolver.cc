/*
 * Builds the path as text, neither checking nor creating the folder; GLib's string is freed after
 * copying.
 */
#include "glib-path-resolver.h"

#include <glib.h>

namespace tarnwick {

Result<std::string> GlibPathResolver::app_config_dir() {
  const char* base = g_get_user_config_dir();
  if (base == nullptr || *base == '\0') return Error{"the user's configuration folder is unknown"};
  g_autofree char* dir = g_build_filename(base, kAppId, nullptr);
  return std::string(dir);
}

}  // namespace tarnwick
