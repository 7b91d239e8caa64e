// What the history benchmarks share: the week they fill (ending on a whole minute) and the spread
// of one leg's figures.
#pragma once

#include <cstdint>
#include <random>

#include "tolvaran/model/series.hpp"

namespace tolvaran::bench_week {

inline constexpr std::int64_t end_ts = 1'700'006'400;  // a multiple of 60
inline constexpr std::int64_t week_minutes = 10080;

// A leg's minute figures around `base` ms, with a long tail and now and then one loss in 120.
inline Stats stats_of(std::mt19937_64& rng, double base) {
  std::gamma_distribution<double> spread(2.0, base / 8.0);
  const double p50 = base + spread(rng);
  return Stats{.count = 120,
               .loss = (rng() % 40 == 0) ? 0.0083 : 0.0,
               .p50 = p50,
               .p75 = p50 * 1.2,
               .p95 = p50 * 1.8,
               .jitter = p50 / 10.0,
               .last = p50,
               .max = p50 * 2.5};
}

}  // namespace tolvaran::bench_week
