// Drawing the tray's mark, at any pixel size, in code.
//
// Every shape is painted on a supersampled float canvas (k × k canvas pixels per output pixel)
// by visiting every canvas pixel, then averaged down by opacity into straight (not
// premultiplied) 8-bit RGBA. The same drawing makes the status item's icon, the menu's row icons
// and, on a dark rounded square, the application's icon set.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "tolvaran/agent/tray/mark.hpp"
#include "tolvaran/agent/tray/platform/status_icon.hpp"
#include "tolvaran/core/files/statefile.hpp"

namespace tolvaran::icon {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The mark's colours; `light` picks the darker set, for a light menu bar.
struct Palette {
  Rgb green, amber, red, grey;
};
const Palette& palette(bool light);

// The colour of an index by its score level: green for "excellent" and "good", amber for "okay"
// and "fair", red otherwise. The level is taken from the index as given, before any clamping.
Rgb band_colour(std::int64_t index, bool light);

// A square drawing surface of side P = s × k. Each pixel holds R, G, B (0..255) and A (opacity ×
// 255) as floats; a new canvas is transparent.
class Canvas {
 public:
  Canvas(std::uint32_t size, std::uint32_t factor);

  std::uint32_t side() const { return side_; }
  std::uint32_t factor() const { return factor_; }

  // Overwrites pixel (x, y) (no blending) with the colour and A = clamp(opacity, 0, 1) × 255; a
  // pixel outside the canvas is ignored.
  void put(std::int64_t x, std::int64_t y, Rgb colour, double opacity);
  // R, G, B, A of a pixel inside the canvas.
  std::array<float, 4> at(std::uint32_t x, std::uint32_t y) const;

  // s × s × 4 bytes, each output pixel the opacity-weighted mean of its k × k block; a block with
  // no opacity at all gives (0, 0, 0, 0). `size` × k must be the canvas side.
  std::vector<std::uint8_t> downsample(std::uint32_t size) const;

  // Calls `paint(x, y, dx, dy)` for every pixel, with (dx, dy) its position from the centre.
  template <class F>
  void each(F&& paint) {
    const double c = (static_cast<double>(side_) - 1.0) / 2.0;
    for (std::uint32_t y = 0; y < side_; ++y) {
      for (std::uint32_t x = 0; x < side_; ++x) paint(x, y, x - c, y - c);
    }
  }

 private:
  std::uint32_t side_;
  std::uint32_t factor_;
  std::vector<float> px_;
};

// The mark's proportions on a canvas of side P with factor k (see the table in icon.cpp).
struct MarkGeometry {
  double dot_x = 0, dot_y = 0;  // update dot centre, top right
  double centre = 0;            // c = (P − 1) / 2
  double ring_radius = 0;       // R: the ring's middle line
  double half_width = 0;        // hw: half the ring's width, radius of the arc's caps
  double cross_reach = 0;       // e: half extent of the outage cross
  double cross_half_width = 0;
  double bar_half_width = 0;
  double bar_offset = 0;  // each pause bar's distance from the centre line
  double bar_reach = 0;   // half length of a pause bar, caps included
  double dot_radius = 0;  // r

  static MarkGeometry of(std::uint32_t side, std::uint32_t factor);
};

// Paints the full ring, or (with `arc`) an arc of `fraction` running clockwise from 12 o'clock
// with round caps at both ends.
void ring(Canvas& canvas, const MarkGeometry& g, bool arc, double fraction, double opacity, Rgb colour);

// Paints a stroke with round ends from (x1, y1) to (x2, y2), relative to the centre, at full
// opacity.
void capsule(Canvas& canvas, const MarkGeometry& g, double x1, double y1, double x2, double y2, double half_width,
             Rgb colour);

// The supersampling factor of a mark of `size` pixels: 4, or 2 from 129 px on.
std::uint32_t factor_for(std::uint32_t size);

// s × s × 4 bytes of straight RGBA, rows from the top, s = max(size, 8).
std::vector<std::uint8_t> draw_mark(const tray::TrayMark& mark, std::uint32_t size, bool light);

// The plain disc that stands in for a refused mark, in the mark's colour; s × s × 4 bytes.
std::vector<std::uint8_t> draw_disc(const tray::TrayMark& mark, std::uint32_t size, bool light);

// The status item's icon of the mark: the drawn mark handed to `icons`; when refused, a plain
// disc in the mark's colour; when that is refused too, no icon. Each refusal is logged.
std::optional<tray::StatusIcon> render_mark(tray::StatusIcons& icons, const tray::TrayMark& mark, std::uint32_t size,
                                            bool light);

// The application icon set: file name and side of each PNG, in the order written.
struct IconsetEntry {
  const char* name;
  std::uint32_t size;
};
extern const std::array<IconsetEntry, 10> iconset_entries;

// The n × n RGBA of one icon: the mark of a scored index of 96 on a dark rounded square.
std::vector<std::uint8_t> draw_app_icon(std::uint32_t n);

// Creates `dir` (and its parents) and writes the ten PNGs of the icon set into it, replacing
// files already there; the paths written, in table order, or the first failure (files already
// written stay).
statefile::IoResult<std::vector<std::filesystem::path>> write_iconset(const std::filesystem::path& dir);

}  // namespace tolvaran::icon
