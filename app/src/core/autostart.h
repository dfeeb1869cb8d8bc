#pragma once

#include <string>

#include "result.h"

namespace tarnwick {

// The login start entry: $XDG_CONFIG_HOME/autostart/com.quillfen.tarnwick.desktop, which
// desktop sessions run at login (XDG Autostart).
class Autostart {
 public:
  // `entry_path`: the entry file; `program`: the absolute path its Exec line runs.
  Autostart(std::string entry_path, std::string program);

  // The file exists and is not switched off (Hidden=true, as some session tools write).
  bool enabled() const;
  // Writes the entry (replacing any) or removes it.
  Status set(bool enabled) const;

  const std::string& entry_path() const { return entry_path_; }

 private:
  std::string entry_path_;
  std::string program_;
};

// The entry's path beside the application's configuration directory
// (<config>/com.quillfen.tarnwick -> <config>/autostart/com.quillfen.tarnwick.desktop).
std::string autostart_entry_path(const std::string& app_config_dir);

// The installed program when it is there, else the running one.
std::string autostart_program();

// The desktop entry's text for `program`.
std::string autostart_entry_text(const std::string& program);

}  // namespace tarnwick
