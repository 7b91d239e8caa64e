#include "tolvaran/base/seconds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

}  // namespace

TEST(WholeSeconds, CutTowardZeroOrDownAndSaturate) {
  struct Case {
    double t;
    std::int64_t cut;
    std::int64_t floor;
  };
  const Case cases[] = {
      {1700000000.9, 1700000000, 1700000000},
      {-1.9, -1, -2},
      {-0.5, 0, -1},
      {0.0, 0, 0},
      {nan, 0, 0},
      {1e300, i64_max, i64_max},
      {-1e300, i64_min, i64_min},
      {inf, i64_max, i64_max},
      {-inf, i64_min, i64_min},
      // The ends of the range are exact: 2^63 is past it, -2^63 is its low end, and the largest
      // double below 2^63 converts as it is.
      {9223372036854775808.0, i64_max, i64_max},
      {-9223372036854775808.0, i64_min, i64_min},
      {9223372036854774784.0, 9223372036854774784, 9223372036854774784},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolvaran::whole_seconds(c.t), c.cut) << c.t;
    EXPECT_EQ(tolvaran::whole_seconds_floor(c.t), c.floor) << c.t;
  }
}
