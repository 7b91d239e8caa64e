/*
 * Turns raw figures into the short texts, shades and pillars the page shows. Durations, ages and
 * scores pass through saturate before they are printed or stored as whole numbers, so NaN,
 * infinite or huge input cannot reach an invalid integer conversion.
 */
#include "tolvaran/panel/view/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tolvaran/base/utf8.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

// A whole number held within the signed 64-bit range; NaN is 0.
std::int64_t saturate(double whole) {
  // Must come first: NaN fails both range comparisons and would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(whole)) return 0;
  // 2^63 is the first double beyond the range; every double below it converts exactly.
  if (whole >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (whole < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

// Not below 0; NaN is 0.
double not_negative(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace

// Each bound belongs to the worse shade: 9.9 is ok, 10.0 is warn and 30.0 is bad.
Shade level_shade(std::optional<double> value) {
  if (!value) return Shade::none;
  if (*value < 10.0) return Shade::ok;
  if (*value < 30.0) return Shade::warn;
  return Shade::bad;
}

// Rounds down at every step: 59.9 gives "59 s", 119 gives "1 min", 3659 gives "1 h" and 3725 gives
// "1 h 2 min".
std::string duration_text(double seconds) {
  const std::int64_t s = saturate(std::trunc(not_negative(seconds)));
  if (s < 60) return fmt::format("{} s", s);
  if (s >= 3600) {
    const std::int64_t h = s / 3600;
    const std::int64_t rest = s - h * 3600;
    if (rest >= 60) return fmt::format("{} h {} min", h, rest / 60);
    return fmt::format("{} h", h);
  }
  return fmt::format("{} min", s / 60);
}

// Rounds to nearest, unlike duration_text. The limits sit at one and a half units, so 90 s reads
// "2 min ago" and 5400 s "2 h ago"; a count of 1 never appears.
std::string age_text(double seconds) {
  const double s = not_negative(seconds);
  if (s < 90.0) return "just now";
  if (s < 5400.0) return fmt::format("{} min ago", saturate(std::round(s / 60.0)));
  return fmt::format("{} h ago", saturate(std::round(s / 3600.0)));
}

std::string ms_text(double ms) {
  if (ms < 10.0) return fmt::format("{:.1f} ms", ms);
  return fmt::format("{:.0f} ms", ms);
}

std::string rate_text(std::string_view words, double mbps, std::optional<double> share) {
  std::string rate = utf8::fill(words, "{mbps}", fmt::format("{:.1f}", mbps));
  if (!share) return rate;
  const std::string& wrap = own_traffic_words().own_traffic.tip_share;
  // The share is a fraction: 0.25 is written as 25.
  return utf8::fill(utf8::fill(wrap, "{rate}", rate), "{pct}", fmt::format("{:.0f}", *share * 100.0));
}

Pillar pillar(std::string_view name, std::optional<double> score, std::string_view missing) {
  Pillar p;
  p.name = std::string(name);
  if (!score) {
    p.band = Shade::none;
    p.absent = std::string(missing);
    return p;
  }
  switch (score::band_of(score)) {
    case score::Band::excellent:
    case score::Band::good: p.band = Shade::ok; break;
    case score::Band::okay:
    case score::Band::fair: p.band = Shade::warn; break;
    default: p.band = Shade::bad; break;
  }
  // The band was chosen from the unrounded score, so the shown number can round up to a limit the
  // band has not reached.
  p.value = saturate(std::round(*score));
  return p;
}

}  // namespace tolvaran::panel::view
