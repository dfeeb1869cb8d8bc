#pragma once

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

// $XDG_CONFIG_HOME, else $HOME/.config, joined with kAppId.
class XdgPathResolver : public PathResolver {
 public:
  Result<std::string> app_config_dir() override;
};

}  // namespace tarnwick
