#pragma once

#include <string>
#include <string_view>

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
  // Writes the entry (replacing any) or removes it. A program whose path no entry can name
  // (unwritable_reason) is refused with a message, and nothing is written.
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

// Why no login start entry can name `program` so that desktop sessions (GLib among them) run
// it; empty when one can. A "%", other bytes than UTF-8 and control characters other than a
// line break, tab or carriage return cannot be written; set(true) refuses such a program.
std::string unwritable_reason(std::string_view program);

// The desktop entry's text for `program`.
std::string autostart_entry_text(const std::string& program);

}  // namespace tarnwick
