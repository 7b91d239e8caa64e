// The computer's own traffic during a minute, from the cumulative counters of the default route's
// interface. The daemon feeds the accumulator every tick and takes one summary per minute, just
// before it builds the minute row; consecutive minutes share their boundary reading, so no
// traffic falls between two rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/record/minute.hpp"

namespace tolvaran::traffic {

// One reading of the four counters and its wall time, Unix seconds.
struct CounterSample {
  double t = 0.0;
  platform::Counters counters;
  friend bool operator==(const CounterSample&, const CounterSample&) = default;
};

// The minute's counter readings, oldest first. Within the list times never decrease and no
// counter ever decreases: a reading that breaks this starts the list afresh.
class TrafficAccumulator {
 public:
  // The most readings kept. A minute of half-second ticks holds about 121; the limit matters
  // only when a minute is taken late.
  static constexpr std::size_t capacity = 256;

  // Appends a reading. When its time lies before the newest reading's, or one of its counters is
  // below the newest reading's (the interface was reset, or a counter wrapped), the list is
  // emptied first. Past the capacity the second-oldest reading goes, so the totals still run
  // from the minute's first reading.
  void sample(const platform::Counters& counters, double t);

  // Ends the minute: the summary of the list, then the list keeps only its newest reading, from
  // which the next minute starts.
  std::optional<minute::MinuteTraffic> take_minute();

  // Forgets every reading (no route, unreadable counters, series cleared).
  void clear() { samples_.clear(); }

  std::span<const CounterSample> samples() const { return samples_; }

 private:
  std::vector<CounterSample> samples_;
};

// The summary of a list of readings: none when it is empty or spans less than 30 s (or a span
// that is not finite). Totals are last less first (0 when that would be negative); means are
// totals over the span; peaks are the highest rates over stretches of 2.5 to 3.25 s between two
// readings, absent when no two readings are that far apart. Rates are per second, of bytes or
// packets, unrounded.
std::optional<minute::MinuteTraffic> summarise(std::span<const CounterSample> samples);

}  // namespace tolvaran::traffic

namespace tolvaran {
using traffic::TrafficAccumulator;
}  // namespace tolvaran
