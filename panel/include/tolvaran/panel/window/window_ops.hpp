// What the panel asks of its window: the desktop's geometry, the window's frame, and the few
// things it does to the window. The desktop shell implements it over the real window; tests use a
// fake. Every operation may fail with a sentence from the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tolvaran/panel/window/rect.hpp"

namespace tolvaran::panel {

// One display, in physical desktop pixels: its whole area (menu bar included) and the part of it
// that windows may use.
struct Display {
  Rect monitor;
  Rect work_area;
  friend bool operator==(const Display&, const Display&) = default;
};

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

struct WindowSize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // Physical pixels per logical pixel of the display the window is on.
  virtual std::expected<double, std::string> scale_factor() = 0;
  // Every display the desktop reports, in its order.
  virtual std::expected<std::vector<Display>, std::string> displays() = 0;
  // The top-left corner and the size of the window's frame, in physical pixels.
  virtual std::expected<WindowPosition, std::string> outer_position() = 0;
  virtual std::expected<WindowSize, std::string> outer_size() = 0;
  virtual std::expected<void, std::string> set_size(WindowSize size) = 0;
  virtual std::expected<void, std::string> set_position(WindowPosition position) = 0;

  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> focus() = 0;
  // Asks the window to close; the shell closes it on its own thread.
  virtual std::expected<void, std::string> close() = 0;
  // Starts a drag of the window with the mouse, as a press on its title bar would.
  virtual std::expected<void, std::string> start_drag() = 0;
};

}  // namespace tolvaran::panel
