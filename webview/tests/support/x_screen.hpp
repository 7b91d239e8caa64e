// A program's window as an X server shows it, for the window tests that run under xvfb-run
// without a window manager: a top-level window is a child of the root.
// Include GoogleTest before this header: X11's headers define None, a name GoogleTest also uses.
//
// The window is looked for with `poll_until` (support/poll.hpp): a look that finds no window, or
// meets an X error because a window went between the listing and the look at it, is "not yet".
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
#include <vector>

#include "support/poll.hpp"

namespace tolvaran::test_support {

// Holds the X errors of this process's requests while it lives: each is noted, none ends the
// program (Xlib's own handler exits). Meant for the span of one look on the test's display.
class XErrors {
 public:
  explicit XErrors(Display* d) : d_(d) {
    XSync(d_, False);
    last() = {};
    previous_ = XSetErrorHandler(&XErrors::note);
  }
  ~XErrors() {
    XSync(d_, False);
    XSetErrorHandler(previous_);
  }
  XErrors(const XErrors&) = delete;
  XErrors& operator=(const XErrors&) = delete;

  // The last error since the trap was set, as Xlib names it ("BadWindow (invalid Window
  // parameter), request 3"); empty when none.
  std::string last_error() {
    XSync(d_, False);
    return last();
  }

 private:
  static std::string& last() {
    static std::string text;
    return text;
  }
  static int note(Display* d, XErrorEvent* e) {
    char text[160] = {};
    XGetErrorText(d, e->error_code, text, sizeof text);
    last() = std::string(text) + ", request " + std::to_string(e->request_code);
    return 0;
  }

  Display* d_;
  XErrorHandler previous_ = nullptr;
};

struct Found {
  Window window;
  XWindowAttributes attributes;
};

// The mapped window whose name is `title`; not yet when there is none, or when the look met an
// X error (a window destroyed between the listing and the look at it).
inline Look<Found> find_window(Display* d, const std::string& title) {
  XErrors errors(d);
  Window root_return;
  Window parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) {
    return std::unexpected("the root window's children could not be listed: " + errors.last_error());
  }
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
  if (found) return *found;
  const std::string error = errors.last_error();
  return std::unexpected("no mapped window named " + title + (error.empty() ? "" : " (X error: " + error + ")"));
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

// What a window test saw: the window named as asked (the last one found), whether the page was
// painted in it, and when it was not, what the wait for it said.
struct OnScreen {
  std::optional<Found> window;
  bool painted = false;
  std::string why;
};

// Looks every 200 ms, up to `limit`, for the mapped window named `title` and a screenshot in which
// `painted(shot, window)` holds (a page paints a moment after its window maps); saves the last
// screenshot as the PNG file `shot_file`.
template <class Painted>
OnScreen wait_until_painted(Display* d, const std::string& title, Painted painted, const std::string& shot_file,
                            std::chrono::milliseconds limit = poll_limit) {
  OnScreen seen;
  GdkPixbuf* shot = nullptr;
  const auto waited = poll_until(
      "a painted window named " + title,
      [&]() -> Look<void> {
        auto window = find_window(d, title);
        if (!window) {
          seen.window.reset();
          return std::unexpected(window.error());
        }
        seen.window = *window;
        if (shot != nullptr) g_object_unref(shot);
        shot = screenshot();
        if (shot == nullptr) return std::unexpected("the screen could not be read");
        return holds(painted(shot, *seen.window), "the window is not painted yet");
      },
      limit, std::chrono::milliseconds(200));
  seen.painted = waited.has_value();
  if (!waited) seen.why = waited.error();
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
inline std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto ended = poll_until("the end of process " + std::to_string(pid), [&] {
    return holds(::waitpid(pid, &status, WNOHANG) == pid, "still running");
  }, limit);
  if (ended) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace tolvaran::test_support
