// A program's window as an X server shows it, for the window tests that run under xvfb-run
// without a window manager: a top-level window is a child of the root.
// Include GoogleTest before this header: X11's headers define None, a name GoogleTest also uses.
#pragma once

// clang-format off
#include <gdk/gdk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvaran::test_support {

struct Found {
  Window window;
  XWindowAttributes attributes;
};

// The mapped window whose name is `title`.
inline std::optional<Found> find_window(Display* d, const std::string& title) {
  Window root_return;
  Window parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return std::nullopt;
  std::optional<Found> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(d, children[i], &name) && name != nullptr && title == name && XGetWindowAttributes(d, children[i], &a) &&
        a.map_state == IsViewable) {
      found = Found{children[i], a};
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The red, green and blue of one pixel of a picture.
inline std::array<unsigned, 3> pixel(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
}

// The whole screen as a picture; null when it cannot be read.
inline GdkPixbuf* screenshot() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

// The first `count` items of a window's property of 32-bit items (each held in an unsigned
// long, as Xlib gives them); none when the window has no such property.
inline std::optional<std::vector<unsigned long>> window_property(Display* d, Window window, const char* name, long count) {
  const Atom atom = XInternAtom(d, name, True);
  if (atom == 0) return std::nullopt;
  Atom type;
  int format;
  unsigned long got;
  unsigned long after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, atom, 0, count, False, AnyPropertyType, &type, &format, &got, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> out(items, items + got);
  XFree(data);
  return out;
}

// What a window test saw: the window named as asked, whether the page was painted in it, and
// where the last screenshot was saved.
struct OnScreen {
  std::optional<Found> window;
  bool painted = false;
};

// Looks every 200 ms, up to `limit`, for the mapped window named `title` and a screenshot in which
// `painted(shot, window)` holds (a page paints a moment after its window maps); saves the last
// screenshot as the PNG file `shot_file`.
template <class Painted>
OnScreen wait_until_painted(Display* d, const std::string& title, Painted painted, const std::string& shot_file,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  OnScreen seen;
  GdkPixbuf* shot = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!seen.painted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.window = find_window(d, title);
    if (!seen.window) continue;
    if (shot != nullptr) g_object_unref(shot);
    shot = screenshot();
    if (shot != nullptr) seen.painted = painted(shot, *seen.window);
  }
  if (shot != nullptr) {
    gdk_pixbuf_save(shot, shot_file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }
  return seen;
}

// A close request, as a window manager sends it for the window's close button.
inline void request_close(Display* d, Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &close);
  XFlush(d);
}

// The wait status of `pid` once it has ended within `limit`; none (and the process killed and
// reaped) when it has not.
inline std::optional<int> wait_for_end(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  const auto end_by = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end_by) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace tolvaran::test_support
