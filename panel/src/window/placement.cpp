#include "tolvaran/panel/window/placement.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tolvaran/base/files.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::panel::anchor {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_panel::anchor"); }

// The item assumed when there is no fresh rectangle: 24 px wide, its left edge 120 px left of the
// first work area's right edge, at that area's top; at (1160, 0) when no display is known.
Rect fallback_item(std::span<const Rect> areas) {
  if (areas.empty()) return Rect{1160.0, 0.0, 24.0, 0.0};
  const Rect& a = areas.front();
  return Rect{a.x + a.w - 120.0, a.y, 24.0, 0.0};
}

bool contains_closed(const Rect& r, double x, double y) {
  return x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
}

// Left and top edges in, right and bottom edges out.
bool contains_half_open(const Rect& r, double x, double y) {
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// Rounding half away from zero, then saturating to the target type; NaN gives 0.
template <class Int>
Int saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

std::string areas_text(std::span<const Rect> areas) {
  std::string out = "[";
  for (std::size_t i = 0; i < areas.size(); ++i) {
    if (i > 0) out += ", ";
    out += areas[i].text();
  }
  return out + "]";
}

// The status item's rectangle, when `tray-anchor.json` holds a fresh one: read and parsed, written
// within the last five minutes (a time ahead of ours passes), with a width. The file is read at its
// cap without following a link or blocking, so a link, a FIFO or an oversized file is no anchor.
std::optional<Rect> fresh_item(const StateDir& state, double now) {
  const auto bytes = state.read_small(StateDir::tray_anchor);
  if (!bytes) return std::nullopt;
  const auto anchor = Anchor::read(*bytes);
  if (!anchor) return std::nullopt;
  if (!(anchor->t > 0.0) || !(now - anchor->t <= anchor_max_age) || !(anchor->item.w > 0.0)) return std::nullopt;
  return anchor->item;
}

// Where the panel goes under (or over) `item` inside `area`, for a window `width` wide and
// `height` asked.
Fit under_item(const Rect& item, const Rect& area, double width, double height) {
  const double below = std::max(item.y + item.h + item_gap, area.y + area_margin);
  const double bottom = area.y + area.h - area_margin;
  const double room_below = bottom - below;
  const double room_above = std::min(item.y - item_gap, bottom) - (area.y + area_margin);
  const double room = std::max(room_below, room_above);
  const double h = std::min(std::ceil(height), std::floor(std::max(room, 1.0)));

  const double lo = area.x + area_margin;
  const double hi = area.x + area.w - width - area_margin;
  const double x = lo > hi ? lo : std::clamp(item.centre_x() - width / 2, lo, hi);

  double above = std::min(item.y - item_gap, bottom) - h;
  if (above < area.y + area_margin) above = area.y + area_margin;
  const double y = below + h > bottom ? above : below;
  return Fit{std::round(x), std::round(y), h};
}

// Deletes the remembered position; a file already gone says nothing.
void forget(const StateDir& state) {
  const std::filesystem::path file = state / StateDir::panel_position;
  if (::unlink(file.c_str()) == 0) {
    logger()->info("panel: back under the tray icon; the remembered position is forgotten");
  } else if (errno != ENOENT) {
    logger()->warn("panel: could not forget the remembered position: {}", statefile::IoError::from_errno(errno).text());
  }
}

// The remembered point, when `panel-position.json` holds a usable one. Read as the anchor is; an
// unusable file is left where it is.
std::optional<Saved> remembered(const StateDir& state) {
  const auto bytes = state.read_small(StateDir::panel_position);
  if (!bytes) return std::nullopt;
  const auto saved = Saved::read(*bytes);
  if (!saved || !std::isfinite(saved->x) || !std::isfinite(saved->y)) return std::nullopt;
  return *saved;
}

}  // namespace

std::optional<Placement::Point> Placement::placed() const {
  const std::lock_guard guard(lock_);
  return placed_;
}

void Placement::set_placed(Point p) {
  const std::lock_guard guard(lock_);
  placed_ = p;
}

bool Placement::dragged() const {
  const std::lock_guard guard(lock_);
  return dragged_;
}

void Placement::mark_dragged() {
  const std::lock_guard guard(lock_);
  dragged_ = true;
}

bool Placement::user_placed() const {
  const std::lock_guard guard(lock_);
  return user_placed_;
}

void Placement::mark_user_placed() {
  const std::lock_guard guard(lock_);
  user_placed_ = true;
}

std::optional<std::size_t> monitor_index_for(const Rect& rect, std::span<const Rect> monitors) {
  if (monitors.empty()) return std::nullopt;
  const double cx = rect.centre_x();
  const double cy = rect.centre_y();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (contains_closed(monitors[i], cx, cy)) return i;
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (cx >= monitors[i].x && cx <= monitors[i].x + monitors[i].w) return i;
  }
  return 0;
}

Rect monitor_rect_for(const Rect& rect, std::span<const Rect> monitors) {
  const auto i = monitor_index_for(rect, monitors);
  return i ? monitors[*i] : default_area;
}

Fit clamp_to_area(const Rect& rect, std::span<const Rect> areas, double width, double height) {
  Rect area = default_area;
  if (!areas.empty()) {
    std::optional<std::size_t> best;
    double best_overlap = 0.0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const Rect& a = areas[i];
      const double across = std::max(std::min(rect.x + rect.w, a.x + a.w) - std::max(rect.x, a.x), 0.0);
      const double down = std::max(std::min(rect.y + rect.h, a.y + a.h) - std::max(rect.y, a.y), 0.0);
      const double overlap = across * down;
      if (overlap > 0.0 && (!best || overlap >= best_overlap)) {
        best = i;
        best_overlap = overlap;
      }
    }
    if (!best) {
      double best_distance = 0.0;
      for (std::size_t i = 0; i < areas.size(); ++i) {
        const double dx = areas[i].centre_x() - rect.centre_x();
        const double dy = areas[i].centre_y() - rect.centre_y();
        const double distance = dx * dx + dy * dy;
        if (!best || distance < best_distance) {
          best = i;
          best_distance = distance;
        }
      }
    }
    area = areas[*best];
  }
  const double h = std::max(std::min(std::ceil(height), std::floor(area.h)), 1.0);
  const double x = width >= area.w ? area.x : std::clamp(rect.x, area.x, area.x + area.w - width);
  const double y = std::clamp(rect.y, area.y, std::max(area.y + area.h - h, area.y));
  return Fit{std::round(x), std::round(y), h};
}

std::expected<double, std::string> place_window(WindowOps& window, const StateDir& state, Placement& placement,
                                                double height, const PanelClock& clock) {
  // 1. Scale and displays.
  const double scale = window.scale_factor().value_or(1.0);
  const std::vector<Display> displays = window.displays().value_or(std::vector<Display>{});
  std::vector<Rect> monitors;
  std::vector<Rect> areas;
  for (const Display& d : displays) {
    monitors.push_back(d.monitor);
    areas.push_back(d.work_area);
  }
  const double width = scale * panel_width;
  const double asked = height * scale;
  logger()->debug("panel: scale {}, monitors {}", scale, areas_text(areas));

  // 2. Once the person placed the window, it stays where it is, kept inside a work area.
  std::optional<Fit> fit;
  std::optional<WindowPosition> kept_from;  // set for a kept placement: where the window stands
  if (placement.user_placed()) {
    const auto position = window.outer_position();
    const auto size = window.outer_size();
    if (position && size) {
      fit = clamp_to_area(Rect{static_cast<double>(position->x), static_cast<double>(position->y),
                               static_cast<double>(size->w), static_cast<double>(size->h)},
                          areas, width, asked);
      kept_from = *position;
    }
  }

  if (!fit) {
    // 3. The status item, else the tray's corner.
    Rect item = fallback_item(areas);
    if (const auto fresh = fresh_item(state, clock.unix_time())) {
      if (std::ranges::any_of(monitors, [&](const Rect& m) {
            return contains_closed(m, fresh->centre_x(), fresh->centre_y());
          })) {
        item = *fresh;
      } else {
        logger()->info("panel: the tray item is off every display ({:.0f}, {:.0f}); using the platform's tray corner",
                       fresh->x, fresh->y);
      }
    } else {
      logger()->info("panel: no fresh tray anchor; using the platform's tray corner");
    }

    // 4. and 5. Under the item, in the work area of its display.
    const auto index = monitor_index_for(item, monitors);
    const Rect area = index ? areas[*index] : default_area;
    const Fit under = under_item(item, area, width, asked);
    fit = under;

    // 6. The position the person left the window at, unless it is back under the icon.
    if (const auto point = remembered(state)) {
      const bool on_area = std::ranges::any_of(areas, [&](const Rect& a) {
        return contains_half_open(a, point->x, point->y);
      });
      const double tolerance = back_under_icon * std::max(scale, 1.0);
      if (on_area && !(std::abs(point->x - under.x) <= tolerance && std::abs(point->y - under.y) <= tolerance)) {
        placement.mark_user_placed();
        fit = clamp_to_area(Rect{point->x, point->y, width, under.h}, areas, width, asked);
      } else {
        forget(state);
      }
    }
  }

  // 7. Apply.
  const double logical = fit->h / scale;
  logger()->debug("panel: content requested {}, fitting to {} logical pixels", height, logical);
  if (auto sized = window.set_size(WindowSize{saturate<std::uint32_t>(std::ceil(width)),
                                              saturate<std::uint32_t>(fit->h)});
      !sized) {
    return std::unexpected(sized.error());
  }
  // A kept window that would not move is left alone, and the panel's own last place with it.
  if (kept_from && static_cast<double>(kept_from->x) == fit->x && static_cast<double>(kept_from->y) == fit->y) {
    return logical;
  }
  placement.set_placed(Placement::Point{fit->x, fit->y});
  if (auto moved = window.set_position(WindowPosition{saturate<std::int32_t>(fit->x), saturate<std::int32_t>(fit->y)});
      !moved) {
    return std::unexpected(moved.error());
  }
  return logical;
}

std::expected<double, std::string> fit_height(WindowOps& window, const Paths& paths, Placement& placement,
                                              double height, const PanelClock& clock) {
  if (!std::isfinite(height)) return std::unexpected(std::string("Invalid panel height"));
  return place_window(window, paths.state(), placement, std::max(height, smallest_height), clock);
}

}  // namespace tolvaran::panel::anchor
