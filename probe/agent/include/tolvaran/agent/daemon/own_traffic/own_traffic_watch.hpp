// Thread: called only on the daemon's measuring thread.
// This computer's own traffic, from the cumulative counters of the default route's interface,
// read every tick that is not paused: the minute's traffic summary, a link rate over about 12 s
// (left out while a speed check runs), own rates over about 3.25 s, and whether the probes mark
// their samples as loaded (own traffic at or above the load floor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/record/traffic.hpp"

namespace tolvaran::agent {

struct CounterEntry {
  double t = 0.0;
  platform::Counters counters;
};

// Bytes and packets per second, received and sent.
struct OwnRates {
  std::optional<double> rx_bps;
  std::optional<double> tx_bps;
  std::optional<double> rx_pps;
  std::optional<double> tx_pps;
  friend bool operator==(const OwnRates&, const OwnRates&) = default;
};

class OwnTrafficWatch {
 public:
  static constexpr std::size_t own_kept = 128;
  static constexpr double own_span_s = 3.25;
  static constexpr std::size_t link_kept = 64;
  static constexpr double link_window_s = 12.0;
  static constexpr double link_min_span_s = 11.75;

  // No route or no counters: every list, rate and the load are dropped.
  void clear();
  // One counter reading at `now`. `checking`: a speed check runs, so no link rate is taken.
  void sample(const platform::Counters& counters, double now, bool checking, double load_floor);

  TrafficAccumulator accumulator;
  std::deque<CounterEntry> own;
  std::deque<CounterEntry> link_window;
  OwnRates rates;
  std::optional<std::pair<double, double>> link_rate;  // received, sent Mbps
  std::optional<double> first_counter_at;
  double busy_since = 0.0;
  bool loaded = false;
};

}  // namespace tolvaran::agent
