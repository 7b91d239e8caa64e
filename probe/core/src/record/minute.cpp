/*
 * Condenses the samples observed over a span into summary stats, overall and per phase, and
 * collects them in a map by key. Two helpers stand apart from that path: one words how much of a
 * sample set was taken under load, the other floors a wall time to its minute.
 */
#include "tolvaran/core/record/minute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvaran::minute {

ObservedStats ObservedSamples::stats() const {
  ObservedStats o;
  o.stats = Series::stats(samples);
  for (const auto& [name, phase_samples] : phases) o.phases.insert_or_assign(name, Series::stats(phase_samples));
  return o;
}

std::map<std::string, ObservedStats> observed_map(std::span<const ObservedSamples> observed) {
  std::map<std::string, ObservedStats> out;
  // When two entries share a key, the later one replaces the earlier.
  for (const ObservedSamples& o : observed) out.insert_or_assign(o.key, o.stats());
  return out;
}

// ---- load tag and minute start ----

std::string_view load_tag(std::span<const Sample> samples) {
  const std::size_t n = samples.size();
  const auto k = static_cast<std::size_t>(std::ranges::count_if(samples, [](const Sample& s) { return s.loaded; }));
  // With 4 samples all 4 must be loaded to leave "idle"; with 30, 9 loaded is still "idle" and 10
  // gives "mixed".
  if (n == 0 || k < std::min<std::size_t>(n, 10)) return "idle";
  if (k == n) return "loaded";
  return "mixed";
}

std::int64_t minute_start(double wall) {
  std::int64_t s = 0;
  // NaN fails every comparison, so without this test it would reach the cast, which is undefined
  // for it.
  if (std::isnan(wall)) {
    s = 0;
  } else if (wall >= 9223372036854775808.0) {
    s = std::numeric_limits<std::int64_t>::max();
  } else if (wall < -9223372036854775808.0) {
    s = std::numeric_limits<std::int64_t>::min();
  } else {
    s = static_cast<std::int64_t>(wall);  // toward zero
  }
  // Floor to a multiple of 60, also below zero, without overflowing at the ends of the range.
  std::int64_t rem = s % 60;
  // For s = -61 the remainder -1 becomes 59, and the result is -120.
  if (rem < 0) rem += 60;
  // At the lowest value rem is 52 and subtracting it would overflow, so the result goes up 8 to
  // the nearest multiple instead.
  if (s < std::numeric_limits<std::int64_t>::min() + rem) return s - (s % 60);
  return s - rem;
}

}  // namespace tolvaran::minute
