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

std::int64_t whole_seconds_floor(double t) { return whole_seconds(std::floor(t)); }

}  // namespace tolvaran
