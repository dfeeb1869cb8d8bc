// A small X11 tool for the program tests, which have no window manager to talk to.
//   x11-window list              one line per top-level window: id, viewable|hidden, WxH, title
//   x11-window close ID          asks the window to close, as a window manager's close button does
//   x11-window key ID ctrl+KEY   focuses the window and types Ctrl+letter on the keyboard (XTest:
//                                the toolkit reads input devices, not sent core events)
//   x11-window watch TITLE WxH   waits (30 s at most) for a window of that title and size to be
//                                viewable, then for it to hold more than a few colours; prints
//                                "viewable T", then "painted T" and the window id (T: seconds on
//                                the monotonic clock). Cheap enough to run beside a start-up.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

struct TopLevel {
  Window id;
  bool viewable;
  int width, height;
  std::string title;
};

// The top-level windows that have a title; nullopt when the tree cannot be read.
std::optional<std::vector<TopLevel>> top_levels(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::vector<TopLevel> windows;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    std::string title = title_of(display, children[i]);
    if (title.empty()) continue;
    windows.push_back({children[i], attributes.map_state == IsViewable, attributes.width,
                       attributes.height, std::move(title)});
  }
  if (children != nullptr) XFree(children);
  return windows;
}

int list(Display* display) {
  const auto windows = top_levels(display);
  if (!windows) return 1;
  for (const TopLevel& window : *windows) {
    std::printf("0x%lx %s %dx%d %s\n", window.id, window.viewable ? "viewable" : "hidden",
                window.width, window.height, window.title.c_str());
  }
  return 0;
}

int close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  return 0;
}

int send_key(Display* display, Window window, const char* spec) {
  if (std::strncmp(spec, "ctrl+", 5) != 0 || std::strlen(spec) != 6) return 2;
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(spec + 5));
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XSync(display, False);
  return 0;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Window viewable_window(Display* display, const std::string& title, int width, int height) {
  for (const TopLevel& window : top_levels(display).value_or(std::vector<TopLevel>{})) {
    if (window.viewable && window.width == width && window.height == height &&
        window.title == title) {
      return window.id;
    }
  }
  return 0;
}

// More than a few colours among a sample of the window's pixels: something has been drawn.
bool painted(Display* display, Window window, int width, int height) {
  XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::set<unsigned long> colours;
  for (int i = 0; i < width * height && colours.size() <= 4; i += 97) {
    colours.insert(XGetPixel(image, i % width, i / width));
  }
  XDestroyImage(image);
  return colours.size() > 4;
}

bool still_viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// A window that goes away while it is watched is let go, and the next one of that title and
// size is watched instead; the time it became viewable is the first such window's.
int watch(Display* display, const std::string& title, const char* size) {
  int width = 0, height = 0;
  if (std::sscanf(size, "%dx%d", &width, &height) != 2) return 2;
  const double deadline = monotonic_seconds() + 30;
  Window window = 0;
  bool said_viewable = false;
  for (;;) {
    if (monotonic_seconds() > deadline) return 1;
    if (window == 0 || !still_viewable(display, window)) {
      window = viewable_window(display, title, width, height);
    }
    if (window == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!said_viewable) {
      std::printf("viewable %.4f\n", monotonic_seconds());
      std::fflush(stdout);
      said_viewable = true;
    }
    if (painted(display, window, width, height)) break;
    // Each look copies the whole window out of the server: not so often that the copies slow
    // the start-up they time.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  std::printf("painted %.4f 0x%lx\n", monotonic_seconds(), window);
  return 0;
}

}  // namespace

// Windows of other programs come and go while the tool reads them: one destroyed between the
// listing and a look at it (BadWindow, BadDrawable), or unmapped before its pixels are read
// (BadMatch), is skipped: the call that failed reports it and the tool goes on. Any other error
// is said, as Xlib's own handler would, and is fatal.
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable ||
      error->error_code == BadMatch) {
    return 0;
  }
  char text[256];
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "x11-window: X error: %s (request %d)\n", text, error->request_code);
  std::exit(1);
}

int main(int argc, char** argv) {
  XSetErrorHandler(on_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11-window: no display\n");
    return 1;
  }
  int status = 2;
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "list") status = list(display);
  if (verb == "close" && argc == 3)
    status = close_window(display, std::strtoul(argv[2], nullptr, 0));
  if (verb == "key" && argc == 4)
    status = send_key(display, std::strtoul(argv[2], nullptr, 0), argv[3]);
  if (verb == "watch" && argc == 4) status = watch(display, argv[2], argv[3]);
  if (status == 2) {
    std::fprintf(stderr, "usage: x11-window list | close ID | key ID ctrl+KEY | watch TITLE WxH\n");
  }
  XCloseDisplay(display);
  return status;
}
