/*
 * Turns start-at-login on and off by writing or deleting one desktop entry, and reports which
 * state it is in. The entry on disk is the whole state: enabled() reads it afresh, and set()
 * refuses a program that unwritable_reason() objects to before it builds the text. exec_argument()
 * relies on that check having been made. The free functions supply the two strings an Autostart is
 * built from, the entry's path and the program to run.
 */
#include "autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "install-paths.h"
#include "paths.h"
#include "text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// An Exec argument, quoted as desktop entries want when it holds anything but plain characters,
// then written as a desktop-entry string, where a backslash, a line break, a tab and a carriage
// return are escaped themselves. `path` is one that unwritable_reason() lets through.
std::string exec_argument(const std::string& path) {
  bool plain = true;
  for (const char c : path) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '-' || c == '_' || c == '+';
    plain = plain && safe;
  }
  if (plain) return path;
  // Two layers of escaping, innermost first: the Exec quoting here, then the string escapes below.
  // A path /opt/a $b becomes "/opt/a \$b" after this loop and "/opt/a \\$b" in the file; a single
  // backslash in the path ends up as four.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

Autostart::Autostart(std::string entry_path, std::string program)
    : entry_path_(std::move(entry_path)), program_(std::move(program)) {}

bool Autostart::enabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(entry_path_, ec)) return false;
  std::ifstream in(entry_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true") return false;
  }
  return true;
}

Status Autostart::set(bool enabled) const {
  std::error_code ec;
  if (!enabled) {
    // For an absent file remove() returns false but leaves ec clear, so switching off twice
    // succeeds.
    if (!fs::remove(entry_path_, ec) && ec) {
      return Error{"cannot remove " + entry_path_ + ": " + ec.message()};
    }
    return ok_status();
  }
  if (const std::string why = unwritable_reason(program_); !why.empty()) {
    return Error{"tarnwick cannot be started at login from " + program_ + ": " + why +
                 "; move it to a folder whose path has none"};
  }
  fs::create_directories(fs::path(entry_path_).parent_path(), ec);
  if (ec) return Error{"cannot create the folder of " + entry_path_ + ": " + ec.message()};
  // Lies in the entry's own folder, so the rename below stays on one file system and swaps the
  // entry in one step.
  const std::string temp = entry_path_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << autostart_entry_text(program_);
    // Brings out write errors such as a full disk while the old entry is still in place; the
    // enclosing block then closes the file before the rename.
    if (!out.flush()) {
      fs::remove(temp, ec);
      return Error{"cannot write " + entry_path_};
    }
  }
  fs::rename(temp, entry_path_, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Error{"cannot write " + entry_path_ + ": " + ec.message()};
  }
  return ok_status();
}

std::string autostart_entry_path(const std::string& app_config_dir) {
  // app_config_dir must not end in a slash: the parent of "/a/b/" is "/a/b", which would put the
  // entry inside the application's own folder.
  return (fs::path(app_config_dir).parent_path() / "autostart" / (std::string(kAppId) + ".desktop"))
      .string();
}

std::string autostart_program() {
  if (::access(kInstalledProgram, X_OK) == 0) return kInstalledProgram;
  std::error_code ec;
  // Linux's link to the running executable; if it cannot be read, the installed path is returned
  // although the access check failed.
  const fs::path running = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(kInstalledProgram) : running.string();
}

std::string unwritable_reason(std::string_view program) {
  if (sanitize_utf8(program) != program) return "its path is not valid UTF-8";
  // The rules write it "%%", but GLib looks for a program of that name and skips the entry.
  if (program.find('%') != std::string_view::npos) return "its path holds a \"%\"";
  for (const char c : program) {
    // Plain char may be signed, and then the bytes of non-ASCII letters would be negative and pass
    // for control characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7F) {
      return "its path holds a control character";
    }
  }
  return {};
}

std::string autostart_entry_text(const std::string& program) {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=tarnwick\n"
       << "Comment=Shows in the panel which files your teammates are changing too\n"
       << "Exec=" << exec_argument(program) << "\n"
       << "Icon=" << kAppId << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return text.str();
}

}  // namespace tarnwick
