// Whole seconds of a wall time, for the records and files that keep whole Unix seconds.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tolvaran::agent {

// Truncated toward zero and saturating at the ends of the 64-bit range; not-a-number gives 0.
inline std::int64_t whole_seconds(double t) {
  if (std::isnan(t)) return 0;
  if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// The same, rounded down first.
inline std::int64_t whole_seconds_floor(double t) { return whole_seconds(std::floor(t)); }

}  // namespace tolvaran::agent
