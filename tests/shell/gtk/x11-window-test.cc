// The window tool the program tests and scripts/bench-app use: windows that come and go while
// it reads the display are skipped, never fatal (the tool runs beside start-ups and shut-downs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include <glib.h>
// Last: Xlib defines macros (Status, None, Success) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tarnwick {
namespace {

std::string beside_this_program(const char* name) {
  g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* dir = g_path_get_dirname(self);
  g_autofree char* path = g_build_filename(dir, name, nullptr);
  return path;
}

// Makes titled top-level windows and destroys them again as fast as the server takes it, on a
// display connection of its own, until stopped.
void churn_windows(const std::atomic<bool>& stop) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const std::string title = "churn";
  std::deque<Window> open;
  while (!stop) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 20, 20, 0, 0, 0);
    XChangeProperty(display, window, name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(display, window);
    open.push_back(window);
    if (open.size() > 40) {
      XDestroyWindow(display, open.front());
      open.pop_front();
    }
    XFlush(display);
  }
  for (const Window window : open) XDestroyWindow(display, window);
  XCloseDisplay(display);
}

TEST(X11Window, WindowsThatGoAwayWhileReadAreSkipped) {
  std::atomic<bool> stop{false};
  std::thread churn([&] { churn_windows(stop); });
  const std::string list = beside_this_program("x11-window") + " list";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int runs = 0;
  int failed = 0;
  std::string why;
  while (runs < 60 && std::chrono::steady_clock::now() < until) {
    g_autofree char* out = nullptr;
    g_autofree char* err = nullptr;
    gint status = 0;
    ++runs;
    if (!g_spawn_command_line_sync(list.c_str(), &out, &err, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
      ++failed;
      why = err != nullptr ? err : "";
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0) << "of " << runs << " runs; the last said: " << why;
}

}  // namespace
}  // namespace tarnwick
