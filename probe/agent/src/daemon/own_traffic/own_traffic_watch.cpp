// This computer's own traffic: link rate, own rates and the load.
#include "tolvaran/agent/daemon/own_traffic/own_traffic_watch.hpp"

namespace tolvaran::agent {
namespace {

// Turns cumulative interface counters into two kinds of rate. The link window gives megabits per
// second in each direction and is emptied while a speed check runs, so the check's own traffic
// does not count. The own list gives bytes and packets per second and, with them, the loaded flag
// and the last busy time. Both lists start again when a counter they compare has fallen, since the
// unsigned difference would otherwise wrap to a huge number.
bool any_lower(const platform::Counters& now, const platform::Counters& before) {
  return now.rx_bytes < before.rx_bytes || now.tx_bytes < before.tx_bytes || now.rx_packets < before.rx_packets ||
         now.tx_packets < before.tx_packets;
}

double diff(std::uint64_t a, std::uint64_t b) { return static_cast<double>(a - b); }

}  // namespace

// first_counter_at and busy_since are kept.
void OwnTrafficWatch::clear() {
  accumulator.clear();
  own.clear();
  link_window.clear();
  rates = {};
  link_rate.reset();
  loaded = false;
}

void OwnTrafficWatch::sample(const platform::Counters& counters, double now, bool checking, double load_floor) {
  accumulator.sample(counters, now);
  const CounterEntry entry{now, counters};

  if (checking) {
    link_window.clear();
    link_rate.reset();
  } else {
    if (!link_window.empty() && (counters.rx_bytes < link_window.back().counters.rx_bytes ||
                                 counters.tx_bytes < link_window.back().counters.tx_bytes)) {
      link_window.clear();
    }
    link_window.push_back(entry);
    // At most one entry older than the window stays, as the start of the span.
    while (link_window.size() > 2 && now - link_window[1].t >= link_window_s) link_window.pop_front();
    while (link_window.size() > link_kept) link_window.pop_front();
    const CounterEntry& first = link_window.front();
    const double span = now - first.t;
    if (span >= link_min_span_s) {
      // Bytes to megabits per second: 15,000,000 bytes over 12 s give 15,000,000 * 8 / 12 / 1e6 =
      // 10.
      link_rate = std::pair{diff(counters.rx_bytes, first.counters.rx_bytes) * 8.0 / span / 1e6,
                            diff(counters.tx_bytes, first.counters.tx_bytes) * 8.0 / span / 1e6};
    } else {
      link_rate.reset();
    }
  }

  if (!first_counter_at) first_counter_at = now;

  const bool had_two = own.size() >= 2;
  own.push_back(entry);
  if (had_two) {
    while (own.size() > 2 && own.front().t < now - own_span_s) own.pop_front();
  }
  while (own.size() > own_kept) own.pop_front();
  if (own.size() < 2) return;

  const CounterEntry& oldest = own.front();
  const double dt = now - oldest.t;
  // With no time elapsed there is nothing to divide by. The new reading becomes the start of the
  // next span.
  if (any_lower(counters, oldest.counters) || !(dt > 0.0)) {
    own.clear();
    own.push_back(entry);
    rates = {};
    return;
  }
  rates = {diff(counters.rx_bytes, oldest.counters.rx_bytes) / dt, diff(counters.tx_bytes, oldest.counters.tx_bytes) / dt,
           diff(counters.rx_packets, oldest.counters.rx_packets) / dt,
           diff(counters.tx_packets, oldest.counters.tx_packets) / dt};
  // Both directions are added, in bytes per second, so load_floor must be in that unit too.
  loaded = *rates.rx_bps + *rates.tx_bps >= load_floor;
  if (loaded) busy_since = now;
}

}  // namespace tolvaran::agent
