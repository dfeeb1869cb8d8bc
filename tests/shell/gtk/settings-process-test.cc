// The settings window's own process, driven through the real tarnwick-settings program: page
// commands reach the dispatcher, a hidden window's process ends and a new one starts, and a
// crashed one is replaced.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtk-test-support.h"
#include "settings-process.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

// Resolves the name against the running executable's folder, so the result does not depend on the
// directory the test is started from.
std::string beside_this_program(const char* name) {
  g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* dir = g_path_get_dirname(self);
  g_autofree char* path = g_build_filename(dir, name, nullptr);
  return path;
}

// x11-window's list: {id, viewable, size, title} of every top-level window on the display.
struct TopLevel {
  // Kept as text, because it is only handed back to the tool to name the window to close.
  std::string id;
  bool viewable = false;
  std::string size;
  std::string title;
};

// Parses one window per line: "ID viewable 480x600 My title" gives the id, true, the size and "My
// title". A tool that cannot be started gives an empty list.
std::vector<TopLevel> top_levels() {
  const std::string command = beside_this_program("x11-window") + " list";
  g_autofree char* out = nullptr;
  if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr)) return {};
  std::vector<TopLevel> found;
  std::istringstream lines(out != nullptr ? out : "");
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    TopLevel window;
    std::string state;
    fields >> window.id >> state >> window.size;
    // The title is the rest of the line, since it may hold spaces.
    std::getline(fields >> std::ws, window.title);
    window.viewable = state == "viewable";
    found.push_back(window);
  }
  return found;
}

// Windows are told apart by size alone, so no other viewable window on the display may have the
// same one.
std::optional<TopLevel> shown_window(const std::string& size) {
  for (const TopLevel& window : top_levels())
    if (window.viewable && window.size == size) return window;
  return std::nullopt;
}

void close_window(const std::string& id) {
  const std::string command = beside_this_program("x11-window") + " close " + id;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, nullptr));
}

// The process ids of this test's tarnwick-settings children.
std::vector<int> window_processes() {
  std::vector<int> found;
  g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
  for (const char* entry; (entry = g_dir_read_name(proc)) != nullptr;) {
    const std::string stat = read_file(std::string("/proc/") + entry + "/stat");
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // first opening and the last closing one bound it.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    // Two characters past the parenthesis is the state letter, which is skipped to reach the
    // parent's id: "42 (name) S 7" gives 7.
    std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent);
    const std::string name = stat.substr(open + 1, close - open - 1);
    // Linux cuts this name to 15 characters, so the full program name would never match; the
    // prefix does. A dead child stays listed until it is reaped, so an empty result means that has
    // happened too.
    if (parent == getpid() && name.rfind("tarnwick-setti", 0) == 0)
      found.push_back(std::stoi(entry));
  }
  return found;
}

TEST(SettingsProcess, CommandsAndLifetime) {
  SettingsProcess window(settings_program_path());
  ASSERT_EQ(settings_program_path(), beside_this_program("tarnwick-settings"));
  std::vector<std::string> calls;
  // The page asks for its settings when it loads, so counting get_config counts page loads. Other
  // commands get an error, so no call is left without an answer.
  window.set_dispatch([&](std::string_view name, std::string_view, Reply reply) {
    calls.emplace_back(name);
    if (name == "get_config") return reply(CommandResult::object());
    reply(Error{"not in this test"});
  });
  const auto asked_for_settings = [&] {
    return std::count(calls.begin(), calls.end(), "get_config");
  };

  ASSERT_TRUE(window.start());
  ASSERT_TRUE(spin_until([&] { return asked_for_settings() == 1; }))
      << "the page loads before the window is shown";
  EXPECT_FALSE(shown_window("480x600"));
  window.show();
  ASSERT_TRUE(spin_until([&] { return shown_window("480x600").has_value(); }));
  ASSERT_EQ(window_processes().size(), 1U);

  // Closed, the window hides; a while later its process ends. Shown again, a new one starts.
  close_window(shown_window("480x600")->id);
  // Closing only hides the window, so this waits for the process itself to end.
  ASSERT_TRUE(spin_until([&] { return window_processes().empty(); }));
  window.show();
  ASSERT_TRUE(spin_until([&] { return shown_window("480x600").has_value(); }));
  // A second request proves that a new page was loaded and not the old one shown again.
  EXPECT_TRUE(spin_until([&] { return asked_for_settings() == 2; }));

  // A window process that dies is replaced at the next show.
  const std::vector<int> running = window_processes();
  ASSERT_EQ(running.size(), 1U);
  // SIGKILL cannot be caught, so the process gets no chance to tell this side that it is going.
  kill(running[0], SIGKILL);
  // Waits until the death is complete, or the next show could still meet the old process.
  ASSERT_TRUE(spin_until([&] { return window_processes().empty(); }));
  window.show();
  ASSERT_TRUE(spin_until([&] { return shown_window("480x600").has_value(); }));
  EXPECT_TRUE(spin_until([&] { return asked_for_settings() == 3; }));
}

TEST(SettingsProcess, EndsWithTheProgramsSide) {
  {
    SettingsProcess window(settings_program_path());
    window.set_dispatch(
        [](std::string_view, std::string_view, Reply reply) { reply(CommandResult::object()); });
    // Without a start() before it, show() has to launch the process itself.
    window.show();
    ASSERT_TRUE(spin_until([&] { return shown_window("480x600").has_value(); }));
  }
  // The child may outlive the destructor for a moment, hence the wait. Its window goes with its
  // display connection, so the last check needs none.
  EXPECT_TRUE(spin_until([&] { return window_processes().empty(); }));
  EXPECT_FALSE(shown_window("480x600"));
}

}  // namespace
}  // namespace tarnwick
