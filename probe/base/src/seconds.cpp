/*
 * Turns floating-point seconds into 64-bit integers and adds such integers, clamping at the ends
 * of the range where plain C++ would be undefined.
 */
#include "tolvaran/base/seconds.hpp"

#include <cmath>
#include <limits>

namespace tolvaran {

std::int64_t whole_seconds(double t) {
  if (std::isnan(t)) return 0;
  // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
  constexpr double top = 9223372036854775808.0;
  if (t >= top) return std::numeric_limits<std::int64_t>::max();
  if (t < -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// Floors before the cast, which truncates toward zero: -1.5 gives -2 here but -1 from
// `whole_seconds`.
std::int64_t whole_seconds_floor(double t) { return whole_seconds(std::floor(t)); }

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tolvaran
