#pragma once

#include "platform.h"

namespace tarnwick {

// GLib's user configuration folder ($XDG_CONFIG_HOME, else ~/.config) joined with kAppId.
class GlibPathResolver : public PathResolver {
 public:
  Result<std::string> app_config_dir() override;
};

}  // namespace tarnwick
