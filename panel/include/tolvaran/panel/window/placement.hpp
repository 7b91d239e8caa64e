// Where the panel's window stands and how tall it is: hanging under the status item whose
// rectangle the agent's tray leaves in `tray-anchor.json`, at the tray's corner when there is no
// fresh rectangle, or where the person last left it (`panel-position.json`); always inside a
// display's work area. Heights exchanged with the page are logical pixels; everything else is in
// physical desktop pixels.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/panel/clock.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/window/rect.hpp"
#include "tolvaran/panel/window/window_ops.hpp"

namespace tolvaran::panel::anchor {

inline constexpr double panel_width = 520.0;      // logical pixels
inline constexpr double initial_height = 520.0;   // logical pixels, at setup
inline constexpr double smallest_height = 180.0;  // logical pixels, the least `fit_height` applies
inline constexpr double item_gap = 6.0;           // between the status item and the panel
inline constexpr double area_margin = 8.0;        // to the work area's edges, under the item
inline constexpr double anchor_max_age = 300.0;   // seconds a tray rectangle stays fresh
inline constexpr double back_under_icon = 24.0;   // logical pixels of tolerance, each axis
// The work area assumed when the desktop names no display.
inline constexpr Rect default_area{0.0, 0.0, 1280.0, 800.0};

// What the panel knows of its own window's place; shared with the window's event handler and
// the drag command. Each access holds the lock for one read or write only.
class Placement {
 public:
  struct Point {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point&, const Point&) = default;
  };

  // The position the panel itself last gave the window, rounded; none before the first.
  std::optional<Point> placed() const;
  void set_placed(Point p);
  // The page started a drag of the window; never cleared.
  bool dragged() const;
  void mark_dragged();
  // The person placed the window (a move of theirs, or their remembered position applied); never
  // cleared. From then on a placement keeps the window where it is.
  bool user_placed() const;
  void mark_user_placed();

 private:
  mutable std::mutex lock_;
  std::optional<Point> placed_;
  bool dragged_ = false;
  bool user_placed_ = false;
};

// A window's place and height, physical pixels.
struct Fit {
  double x = 0.0;
  double y = 0.0;
  double h = 0.0;
  friend bool operator==(const Fit&, const Fit&) = default;
};

// The display whose monitor rectangle holds the centre of `rect` (edges included), else the first
// whose horizontal span holds the centre's x, else the first; none for an empty list.
std::optional<std::size_t> monitor_index_for(const Rect& rect, std::span<const Rect> monitors);
// The rectangle `monitor_index_for` chooses; `default_area` for an empty list.
Rect monitor_rect_for(const Rect& rect, std::span<const Rect> monitors);

// A window of width `width` and asked height `height` (physical) kept inside the work area that
// overlaps `rect` most (the later of equals), else the one whose centre is nearest (the earlier of
// equals), else `default_area`. The height is cut to the area (at least 1), the corner rounded
// half away from zero; no margin.
Fit clamp_to_area(const Rect& rect, std::span<const Rect> areas, double width, double height);

// Sizes and places the window for content `height` logical pixels tall; gives the height applied
// in logical pixels, or the window's sentence when it refuses the size or the position.
std::expected<double, std::string> place_window(WindowOps& window, const StateDir& state, Placement& placement,
                                                double height, const PanelClock& clock);

// The page's ask for a height: "Invalid panel height" when it is not finite; otherwise placed as
// at least `smallest_height`.
std::expected<double, std::string> fit_height(WindowOps& window, const Paths& paths, Placement& placement,
                                              double height, const PanelClock& clock);

}  // namespace tolvaran::panel::anchor
