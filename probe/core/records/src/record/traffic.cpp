/*
 * Turns running byte and packet counters into per-minute totals, mean rates and peak rates.
 * `sample` adds readings in time order and starts the run over when time or a counter steps back.
 * `take_minute` hands the run to `summarise` and keeps the newest reading as the start of the next
 * one, so traffic between two minutes is neither lost nor counted twice. `summarise` holds no
 * state and works on the span it is given.
 */
#include "tolvaran/core/record/traffic.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace tolvaran::traffic {

namespace {

using platform::Counters;

// `summarise` uses one index for this list and for its `peaks` list, so both must keep the same
// order.
constexpr std::array<std::uint64_t Counters::*, 4> counter_fields{&Counters::rx_bytes, &Counters::tx_bytes,
                                                                  &Counters::rx_packets, &Counters::tx_packets};

bool any_below(const Counters& now, const Counters& before) {
  for (auto f : counter_fields) {
    if (now.*f < before.*f) return true;
  }
  return false;
}

// b − a as a float, exact before the conversion, negative when b is the smaller.
double difference(std::uint64_t a, std::uint64_t b) {
  return b >= a ? static_cast<double>(b - a) : -static_cast<double>(a - b);
}

// The stretch over which a peak rate is taken: at least 2.5 s, and readings older than 3.25 s
// before the newest end of a stretch are passed over.
constexpr double peak_min_s = 2.5;
constexpr double peak_reach_s = 3.0;
constexpr double peak_slack_s = 0.25;
constexpr double min_span_s = 30.0;

}  // namespace

void TrafficAccumulator::sample(const platform::Counters& counters, double t) {
  if (!samples_.empty()) {
    const CounterSample& newest = samples_.back();
    // A fall in a single counter is enough to drop the run: a difference taken across a counter
    // reset would mean nothing.
    if (newest.t > t || any_below(counters, newest.counters)) samples_.clear();
  }
  samples_.push_back(CounterSample{.t = t, .counters = counters});
  // The second oldest goes, not the oldest: the front reading anchors the minute's totals and
  // span, so a full buffer costs only detail in the peaks.
  if (samples_.size() > capacity) samples_.erase(samples_.begin() + 1);
}

std::optional<minute::MinuteTraffic> TrafficAccumulator::take_minute() {
  std::optional<minute::MinuteTraffic> summary = summarise(samples_);
  if (!samples_.empty()) samples_.erase(samples_.begin(), samples_.end() - 1);
  return summary;
}

std::optional<minute::MinuteTraffic> summarise(std::span<const CounterSample> samples) {
  if (samples.empty()) return std::nullopt;
  const CounterSample& first = samples.front();
  const CounterSample& last = samples.back();
  const double span = last.t - first.t;
  if (!std::isfinite(span) || span < min_span_s) return std::nullopt;

  minute::MinuteTraffic m;
  m.span_s = span;
  auto total = [&](std::uint64_t Counters::*f) {
    const std::uint64_t a = first.counters.*f;
    const std::uint64_t b = last.counters.*f;
    return b > a ? b - a : 0;
  };
  m.rx_bytes = total(&Counters::rx_bytes);
  m.tx_bytes = total(&Counters::tx_bytes);
  m.rx_packets = total(&Counters::rx_packets);
  m.tx_packets = total(&Counters::tx_packets);
  // Bytes per second, as no factor of 8 is applied; `span` is at least `min_span_s` here, so never
  // zero.
  m.rx_mean_bps = static_cast<double>(m.rx_bytes) / span;
  m.tx_mean_bps = static_cast<double>(m.tx_bytes) / span;
  m.rx_mean_pps = static_cast<double>(m.rx_packets) / span;
  m.tx_mean_pps = static_cast<double>(m.tx_packets) / span;

  // Peaks, in counter order. A rate that is not a number never becomes or replaces a peak.
  const std::array<std::optional<double> minute::MinuteTraffic::*, 4> peaks{
      &minute::MinuteTraffic::rx_peak_bps, &minute::MinuteTraffic::tx_peak_bps,
      &minute::MinuteTraffic::rx_peak_pps, &minute::MinuteTraffic::tx_peak_pps};
  std::size_t j = 0;
  // `j` only moves forward, so times must not decrease. With readings at 0, 1, 2, 3 and 4 s, the
  // one at 4 s passes over 0 (older than 0.75) and is measured against 1, giving d = 3.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double ti = samples[i].t;
    while (j < i && samples[j].t < ti - peak_reach_s - peak_slack_s) ++j;
    // After a gap longer than 3.25 s `j` has caught up with `i`, and no rate is taken across the
    // gap.
    if (j >= i) continue;
    const double d = ti - samples[j].t;
    if (!(d >= peak_min_s)) continue;
    for (std::size_t k = 0; k < counter_fields.size(); ++k) {
      const double rate = difference(samples[j].counters.*counter_fields[k], samples[i].counters.*counter_fields[k]) / d;
      if (std::isnan(rate)) continue;
      std::optional<double>& peak = m.*peaks[k];
      if (!peak || rate > *peak) peak = rate;
    }
  }
  return m;
}

}  // namespace tolvaran::traffic
