#pragma once

#include <memory>
#include <string>

#include "result.h"

namespace tarnwick {

// The application identifier; names the per-user configuration directory.
inline constexpr const char* kAppId = "com.quillfen.tarnwick";

// Names the per-user application configuration directory.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // The directory for this application (not created here), or why it cannot be named.
  virtual Result<std::string> app_config_dir() = 0;
};

// This platform's resolver (on Linux: $XDG_CONFIG_HOME, else $HOME/.config, joined with
// kAppId).
std::unique_ptr<PathResolver> make_platform_path_resolver();

}  // namespace tarnwick
