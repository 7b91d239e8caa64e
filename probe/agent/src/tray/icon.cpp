/*
 * Draws the tray mark and the application icon as RGBA pixels in plain arithmetic. Shapes are
 * painted on a float canvas two or four times larger than the result, and averaging each block of
 * canvas pixels down to one output pixel gives the smooth edges. Later paint replaces earlier
 * paint instead of blending with it, so the order of the calls within a drawing matters. The tray
 * takes its picture from render_mark, which falls back to a plain disc when the mark is refused,
 * while write_iconset stores the application icon as PNG files.
 */
#include "tolvaran/agent/tray/icon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <numbers>

#include "tolvaran/agent/tray/png.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::icon {
namespace {

constexpr std::string_view log_target = "tolvaran_agent::tray::platform";

// The light set holds the darker tones, because it is drawn on a light bar.
constexpr Palette light_set{{61, 139, 85}, {211, 116, 6}, {177, 67, 59}, {92, 102, 115}};
constexpr Palette dark_set{{158, 206, 106}, {224, 175, 104}, {247, 118, 142}, {154, 154, 160}};

// The colour has no effect: it is put with opacity 0, and downsample weights each colour by its
// opacity, so no black leaks into the edge pixels.
constexpr Rgb transparent{0, 0, 0};
constexpr double track_opacity = 0.22;

// The angle of a pixel from 12 o'clock, clockwise, as a fraction of a turn in 0..1.
double turn_of(double dx, double dy) {
  // The arguments are swapped against the usual atan2(y, x) so that zero points up and the angle
  // grows clockwise with y pointing down. For example (1, 0) gives 0.25, three o'clock, and (-1,
  // 0) gives -0.25, which becomes 0.75.
  double a = std::atan2(dx, -dy) / (2.0 * std::numbers::pi);
  if (a < 0.0) a += 1.0;
  return a;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// A new canvas for a mark of `size` pixels: s = max(size, 8) and its factor.
Canvas mark_canvas(std::uint32_t size) {
  const std::uint32_t s = std::max<std::uint32_t>(size, 8);
  return Canvas(s, factor_for(size));
}

// Paints every pixel within `radius` of (x0, y0), given in canvas pixel coordinates.
void disc(Canvas& canvas, double x0, double y0, double radius, Rgb colour, double opacity) {
  canvas.each([&](std::uint32_t x, std::uint32_t y, double, double) {
    if (std::hypot(x - x0, y - y0) <= radius) canvas.put(x, y, colour, opacity);
  });
}

Rgb disc_colour(const tray::TrayMark& mark, bool light) {
  const Palette& p = palette(light);
  switch (mark.kind) {
    case tray::MarkKind::scored: return band_colour(mark.index, light);
    case tray::MarkKind::outage: return p.red;
    case tray::MarkKind::degraded: return p.amber;
    case tray::MarkKind::no_data:
    case tray::MarkKind::paused: return p.grey;
  }
  return p.grey;
}

// Works on its own copy and changes just the message, so the error keeps its other details.
statefile::IoError with_path(statefile::IoError e, std::string_view what, const std::filesystem::path& path) {
  e.message = fmt::format("cannot {} {}: {}", what, path.string(), e.message);
  return e;
}

statefile::IoResult<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(with_path(statefile::IoError::from_errno(errno), "write", path));
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered, so the loop goes on with the rest. An interrupted
    // call is repeated with the same bytes.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(with_path(statefile::IoError::from_errno(errno), "write", path));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // Closed by hand because close can report a write error that came late. The descriptor is
  // released first so that fd does not close it a second time.
  if (::close(fd.release()) != 0) {
    return std::unexpected(with_path(statefile::IoError::from_errno(errno), "write", path));
  }
  return {};
}

}  // namespace

const Palette& palette(bool light) { return light ? light_set : dark_set; }

// Levels other than the four named here give red. The index goes to score::band as it is, without
// a clamp.
Rgb band_colour(std::int64_t index, bool light) {
  const Palette& p = palette(light);
  const std::string_view level = score::band(static_cast<double>(index));
  if (level == "excellent" || level == "good") return p.green;
  if (level == "okay" || level == "fair") return p.amber;
  return p.red;
}

// ---- the canvas ----

Canvas::Canvas(std::uint32_t size, std::uint32_t factor)
    : side_(size * factor), factor_(factor), px_(static_cast<std::size_t>(side_) * side_ * 4, 0.0f) {}

// Replaces the pixel, opacity included, and ignores points outside the canvas. The coordinates are
// signed so that negative ones can be dropped instead of wrapping round to large values.
void Canvas::put(std::int64_t x, std::int64_t y, Rgb colour, double opacity) {
  if (x < 0 || y < 0 || x >= side_ || y >= side_) return;
  float* p = &px_[(static_cast<std::size_t>(y) * side_ + static_cast<std::size_t>(x)) * 4];
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
  p[3] = static_cast<float>(std::clamp(opacity, 0.0, 1.0) * 255.0);
}

std::array<float, 4> Canvas::at(std::uint32_t x, std::uint32_t y) const {
  const float* p = &px_[(static_cast<std::size_t>(y) * side_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Averages factor by factor blocks, weighting colour by opacity so that empty pixels thin an edge
// without darkening it. With factor 2 and two of four pixels solid green, the result is the same
// green at 510 / 4 = 127.5, rounded to 128. The output has straight, not premultiplied, alpha.
std::vector<std::uint8_t> Canvas::downsample(std::uint32_t size) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
  const std::uint32_t k = factor_;
  const float cells = static_cast<float>(k * k);
  const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
  for (std::uint32_t oy = 0; oy < size; ++oy) {
    for (std::uint32_t ox = 0; ox < size; ++ox) {
      float sa = 0, sr = 0, sg = 0, sb = 0;
      for (std::uint32_t y = oy * k; y < (oy + 1) * k && y < side_; ++y) {
        for (std::uint32_t x = ox * k; x < (ox + 1) * k && x < side_; ++x) {
          const float* p = &px_[(static_cast<std::size_t>(y) * side_ + x) * 4];
          sa += p[3];
          sr += p[0] * p[3];
          sg += p[1] * p[3];
          sb += p[2] * p[3];
        }
      }
      // An empty block stays all zero, which also avoids dividing by zero.
      if (!(sa > 0)) continue;
      std::uint8_t* o = &out[(static_cast<std::size_t>(oy) * size + ox) * 4];
      o[0] = byte(sr / sa);
      o[1] = byte(sg / sa);
      o[2] = byte(sb / sa);
      o[3] = byte(sa / cells);
    }
  }
  return out;
}

// ---- the mark ----

MarkGeometry MarkGeometry::of(std::uint32_t side, std::uint32_t factor) {
  const double p = side;
  const double k = factor;
  // One output pixel is k canvas pixels, so the lower bounds in k keep strokes and gaps visible at
  // small sizes. At 36 pixels the factor is 4 and p is 144: m is 7.92 and w is 19.008, both above
  // their bounds of 4 and 8.
  const double m = std::max(k, 0.055 * p);
  const double w = std::max(2 * k, 0.132 * p);
  MarkGeometry g;
  // Pixel indices run from 0 to p - 1, so the middle of a 144-pixel side is 71.5.
  g.centre = (p - 1) / 2;
  const double rin = g.centre - m - w;
  g.ring_radius = g.centre - m - w / 2;
  g.half_width = w / 2;
  g.cross_reach = std::max(2 * k, std::min(0.7 * rin, 0.2 * p));
  g.cross_half_width = std::max(k, 0.058 * p);
  g.bar_half_width = std::max(k, 0.0545 * p);
  // Each bar's inner edge stays at least k from the centre, which leaves two output pixels or more
  // between the bars.
  g.bar_offset = std::max(g.bar_half_width + k, 0.109 * p);
  g.bar_reach = std::max(2.5 * k, std::min(0.8 * rin, 0.164 * p));
  g.dot_radius = std::max(2 * k, 0.145 * p);
  // The dot sits in the top right corner, at the same margin from both edges as the ring.
  g.dot_x = (p - 1) - m - g.dot_radius;
  g.dot_y = m + g.dot_radius;
  return g;
}

void ring(Canvas& canvas, const MarkGeometry& g, bool arc, double fraction, double opacity, Rgb colour) {
  const double r = g.ring_radius, hw = g.half_width;
  const double f = std::clamp(fraction, 0.0, 1.0);
  // The middle of the arc's end, as an offset from the centre. A fraction of 0.25 gives (r, 0),
  // three o'clock.
  const double end_x = r * std::sin(2 * std::numbers::pi * f), end_y = -r * std::cos(2 * std::numbers::pi * f);
  canvas.each([&](std::uint32_t x, std::uint32_t y, double dx, double dy) {
    const bool on_ring = std::abs(std::hypot(dx, dy) - r) <= hw;
    bool paint = on_ring;
    if (arc) {
      // Two discs of the stroke's half width round off the start and the end. At fraction 0 both
      // lie at twelve o'clock, so an index of 0 still shows a dot.
      paint = (on_ring && turn_of(dx, dy) <= fraction) || std::hypot(dx, dy + r) <= hw ||
              std::hypot(dx - end_x, dy - end_y) <= hw;
    }
    if (paint) canvas.put(x, y, colour, opacity);
  });
}

void capsule(Canvas& canvas, const MarkGeometry&, double x1, double y1, double x2, double y2, double half_width,
             Rgb colour) {
  const double dx = x2 - x1, dy = y2 - y1;
  const double len2 = dx * dx + dy * dy;
  canvas.each([&](std::uint32_t x, std::uint32_t y, double px, double py) {
    // t is the nearest point along the segment, and clamping it gives the rounded ends. A segment
    // of no length becomes a disc and skips the division by zero.
    const double t = len2 <= std::numeric_limits<double>::epsilon()
                         ? 0.0
                         : std::clamp(((px - x1) * dx + (py - y1) * dy) / len2, 0.0, 1.0);
    if (std::hypot(px - (x1 + t * dx), py - (y1 + t * dy)) <= half_width) canvas.put(x, y, colour, 1.0);
  });
}

// Canvas memory grows with the square of the factor. A 1024-pixel icon at factor 2 already takes
// 2048 x 2048 x 16 bytes, or 64 MiB.
std::uint32_t factor_for(std::uint32_t size) { return size < 129 ? 4 : 2; }

// The result is max(size, 8) pixels square, so a caller that indexes it by its own size must apply
// the same minimum.
std::vector<std::uint8_t> draw_mark(const tray::TrayMark& mark, std::uint32_t size, bool light) {
  Canvas canvas = mark_canvas(size);
  const MarkGeometry g = MarkGeometry::of(canvas.side(), canvas.factor());
  const Palette& p = palette(light);
  switch (mark.kind) {
    case tray::MarkKind::scored:
      ring(canvas, g, false, 1.0, track_opacity, p.grey);
      // Painted after the faint track, which it replaces. The arc's length is clamped to one turn,
      // so an index of 61 covers 0.61 of the ring.
      ring(canvas, g, true, static_cast<double>(std::clamp<std::int64_t>(mark.index, 0, 100)) / 100.0, 1.0,
           band_colour(mark.index, light));
      break;
    case tray::MarkKind::outage: {
      ring(canvas, g, false, 1.0, track_opacity, p.grey);
      const double e = g.cross_reach;
      capsule(canvas, g, -e, -e, e, e, g.cross_half_width, p.red);
      capsule(canvas, g, e, -e, -e, e, g.cross_half_width, p.red);
      break;
    }
    case tray::MarkKind::degraded:
      ring(canvas, g, false, 1.0, 1.0, p.amber);
      // disc takes canvas coordinates, unlike ring and capsule, which work in offsets from the
      // centre.
      disc(canvas, g.centre, g.centre, 1.9 * g.cross_half_width, p.amber, 1.0);
      break;
    case tray::MarkKind::no_data:
      canvas.each([&](std::uint32_t x, std::uint32_t y, double dx, double dy) {
        if (std::abs(std::hypot(dx, dy) - g.ring_radius) > g.half_width) return;
        // Cuts the ring into six dashes, each filling 62 percent of its sixth. At turn 0.1 the
        // value is 0.6 and is painted; at 0.15 it is 0.9 and falls in a gap.
        const double six = 6.0 * turn_of(dx, dy);
        if (six - std::floor(six) <= 0.62) canvas.put(x, y, p.grey, 0.85);
      });
      break;
    case tray::MarkKind::paused: {
      ring(canvas, g, false, 1.0, track_opacity, p.grey);
      // The rounded ends add the half width back, so the bars end at bar_reach.
      const double reach = g.bar_reach - g.bar_half_width;
      for (const double bx : {-g.bar_offset, g.bar_offset}) {
        capsule(canvas, g, bx, -reach, bx, reach, g.bar_half_width, p.grey);
      }
      break;
    }
  }
  // Comes last so that the dot lies over the finished mark. The band between dot_radius and gap is
  // wiped clear to set the dot apart from the ring.
  if (mark.update_dot) {
    const double k = canvas.factor();
    const double gap = g.dot_radius + std::max(k, 0.022 * canvas.side());
    canvas.each([&](std::uint32_t x, std::uint32_t y, double, double) {
      const double d = std::hypot(x - g.dot_x, y - g.dot_y);
      if (d <= g.dot_radius) canvas.put(x, y, p.amber, 1.0);
      else if (d <= gap) canvas.put(x, y, transparent, 0.0);
    });
  }
  return canvas.downsample(canvas.side() / canvas.factor());
}

// Fills the ring's outer circle with the colour for the mark's kind. The update dot is left out.
std::vector<std::uint8_t> draw_disc(const tray::TrayMark& mark, std::uint32_t size, bool light) {
  Canvas canvas = mark_canvas(size);
  const MarkGeometry g = MarkGeometry::of(canvas.side(), canvas.factor());
  disc(canvas, g.centre, g.centre, g.ring_radius + g.half_width, disc_colour(mark, light), 1.0);
  return canvas.downsample(canvas.side() / canvas.factor());
}

std::optional<tray::StatusIcon> render_mark(tray::StatusIcons& icons, const tray::TrayMark& mark, std::uint32_t size,
                                            bool light) {
  // Matches the minimum in mark_canvas, so the pixel buffer and the size given to make agree.
  const std::uint32_t s = std::max<std::uint32_t>(size, 8);
  auto icon = icons.make(draw_mark(mark, s, light), s);
  if (icon) return *icon;
  const auto log = log::get(log_target);
  log->warn("tray: the mark at {}px was refused ({}); drawing a plain disc", s, icon.error());
  icon = icons.make(draw_disc(mark, s, light), s);
  if (icon) return *icon;
  log->error("tray: even a plain disc at {}px was refused ({}); the item will show its title alone", s, icon.error());
  return std::nullopt;
}

// ---- the application icon set ----

const std::array<IconsetEntry, 10> iconset_entries{{
    {"icon_16x16.png", 16},
    {"icon_16x16@2x.png", 32},
    {"icon_32x32.png", 32},
    {"icon_32x32@2x.png", 64},
    {"icon_128x128.png", 128},
    {"icon_128x128@2x.png", 256},
    {"icon_256x256.png", 256},
    {"icon_256x256@2x.png", 512},
    {"icon_512x512.png", 512},
    {"icon_512x512@2x.png", 1024},
}};

std::vector<std::uint8_t> draw_app_icon(std::uint32_t n) {
  const std::uint32_t side = std::max<std::uint32_t>(n, 16);
  const std::uint32_t k = factor_for(n);
  Canvas canvas(side, k);
  const double p = canvas.side();
  // The rounded square: 824/1024 of the side, corner radius 185/824 of that, shading from
  // #252A36 at the top to #14171F at the bottom.
  const double margin = p * 100.0 / 1024.0;
  // On a canvas 1024 wide the margin is 100, inner is 824 and rho is 185, so lo and hi are 285 and
  // 739.
  const double inner = p - 2 * margin;
  const double rho = inner * 185.0 / 824.0;
  const double lo = margin + rho, hi = p - margin - rho;
  canvas.each([&](std::uint32_t x, std::uint32_t y, double, double) {
    const double px = x + 0.5, py = y + 0.5;
    // Clamping to lo..hi gives the nearest point of the inner square. Only near the corners do
    // both distances count, and that rounds them.
    if (std::hypot(px - std::clamp(px, lo, hi), py - std::clamp(py, lo, hi)) > rho) return;
    const double t = std::clamp((py - margin) / inner, 0.0, 1.0);
    canvas.put(x, y, Rgb{to_byte(37 - 17 * t), to_byte(42 - 19 * t), to_byte(54 - 23 * t)}, 1.0);
  });
  std::vector<std::uint8_t> image = canvas.downsample(side);

  // Divided by k because inner is in canvas pixels and the mark is laid on the reduced image. For
  // n = 1024 this is 1648 x 0.62 / 2 = 510.88, so 511. It must not go below 8, as draw_mark would
  // then return a larger picture than q describes.
  const auto q = static_cast<std::uint32_t>(std::max(8.0, std::round(inner * 0.62 / k)));
  const std::vector<std::uint8_t> mark = draw_mark(tray::TrayMark::scored(96), q, false);
  const auto o = static_cast<std::int64_t>(std::round((static_cast<double>(side) - q) / 2.0));
  for (std::uint32_t my = 0; my < q; ++my) {
    for (std::uint32_t mx = 0; mx < q; ++mx) {
      const std::int64_t tx = o + mx, ty = o + my;
      if (tx < 0 || ty < 0 || tx >= side || ty >= side) continue;
      const std::uint8_t* m = &mark[(static_cast<std::size_t>(my) * q + mx) * 4];
      const double a = m[3] / 255.0;
      if (!(a > 0)) continue;
      std::uint8_t* b = &image[(static_cast<std::size_t>(ty) * side + static_cast<std::size_t>(tx)) * 4];
      // Blends the mark over the background by its opacity, and the pixel below keeps the higher
      // of the two opacities.
      for (int c = 0; c < 3; ++c) b[c] = to_byte(m[c] * a + b[c] * (1 - a));
      b[3] = std::max(b[3], m[3]);
    }
  }
  return image;
}

// Stops at the first failure and returns that error; files written before it stay in place.
statefile::IoResult<std::vector<std::filesystem::path>> write_iconset(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(with_path(statefile::IoError::from_errno(ec.value()), "create", dir));
  std::vector<std::filesystem::path> written;
  for (const IconsetEntry& entry : iconset_entries) {
    // The same minimum as in draw_app_icon, so the encoder is told the true side of the image.
    const std::uint32_t side = std::max<std::uint32_t>(entry.size, 16);
    auto bytes = png::encode_rgba(draw_app_icon(entry.size), side);
    if (!bytes) return std::unexpected(statefile::IoError::invalid_data(bytes.error().text()));
    const std::filesystem::path path = dir / entry.name;
    if (auto ok = write_file(path, *bytes); !ok) return std::unexpected(ok.error());
    written.push_back(path);
  }
  return written;
}

}  // namespace tolvaran::icon
