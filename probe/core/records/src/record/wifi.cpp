/*
 * Fills a Wi-Fi link record from the adapter's reading and from the access point's figures, and
 * maps frequencies to channels. `link_of` comes first and copies the ready-made percentages when
 * there are any. `add_station` then adds the channel load and neighbour figures, and derives retry
 * and failure shares from two counter readings when `link_of` left both empty. Its return value is
 * the counters to pass in as `kept` next time.
 */
#include "tolvaran/core/record/wifi.hpp"

#include <cmath>
#include <limits>

#include "tolvaran/model/round.hpp"

namespace tolvaran::wifi {

namespace {

// A rate in whole Mbit/s as the link writes it.
std::uint32_t whole_rate(double mbps) {
  // NaN, negative and too large values are dealt with before the cast, which is undefined for a
  // value the integer cannot hold. 866.7 becomes 867.
  if (std::isnan(mbps)) return 0;
  const double r = std::round(mbps);  // halves away from zero
  if (r <= 0.0) return 0;
  constexpr double top = std::numeric_limits<std::uint32_t>::max();
  if (r >= top) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// A count grown by `grown` over `frames` frames, in percent with one decimal.
double share_pct(std::uint64_t grown, std::uint64_t frames) {
  // `frames` must not be 0, which `station_window` ensures. 30 over 400 frames gives 7.5.
  return round_half_even(1, static_cast<double>(grown) / static_cast<double>(frames) * 100.0);
}

// Drivers that do not count retries report 0 however much was sent; past this many frames a
// retry count of 0 says nothing.
constexpr std::uint64_t retry_blind_frames = 100000;
// A retry share above this is a counter fault, not a link.
constexpr double max_retry_pct = 1000.0;

}  // namespace

wire::Link link_of(const std::optional<platform::WifiReading>& reading) {
  wire::Link link = wire::Link::of_kind(platform::IfaceKind::wifi);
  if (!reading) return link;
  link.rssi_dbm = reading->rssi_dbm;
  link.noise_dbm = reading->noise_dbm;
  link.band_mhz = reading->band_mhz;
  link.width_mhz = reading->width_mhz;
  if (reading->tx_rate_mbps) link.tx_rate_mbps = whole_rate(*reading->tx_rate_mbps);
  if (reading->rx_rate_mbps) link.rx_rate_mbps = whole_rate(*reading->rx_rate_mbps);
  link.phy = reading->phy;
  if (reading->frame_pct) {
    link.retry_pct = reading->frame_pct->retry_pct;
    link.ack_failure_pct = reading->frame_pct->ack_failure_pct;
    link.fcs_error_pct = reading->frame_pct->fcs_error_pct;
  }
  return link;
}

StationWindow station_window(const platform::StationCounters& previous, const platform::StationCounters& current) {
  StationWindow w;
  // Without growth in frames there is nothing to divide by, and a fall means the counters
  // restarted; both give an empty window.
  if (!previous.frames || !current.frames || *current.frames <= *previous.frames) return w;
  const std::uint64_t frames = *current.frames - *previous.frames;

  // Judged on the running total, not on this window's frames. An absent retry count is not equal
  // to 0 and is left to the next check.
  const bool blind = current.retries == std::uint64_t{0} && *current.frames >= retry_blind_frames;
  if (!blind && previous.retries && current.retries && *current.retries >= *previous.retries) {
    const double p = share_pct(*current.retries - *previous.retries, frames);
    if (p <= max_retry_pct) w.retry_pct = p;
  }
  if (previous.ack_failures && current.ack_failures && *current.ack_failures >= *previous.ack_failures) {
    w.ack_failure_pct = share_pct(*current.ack_failures - *previous.ack_failures, frames);
  }
  return w;
}

std::optional<platform::StationCounters> add_station(wire::Link& link, const std::optional<platform::StationCounters>& kept,
                                                     const std::optional<platform::StationReading>& reading) {
  // Keeping the old counters lets the next window reach across the missed reading.
  if (!reading) return kept;
  link.ap_load_pct = reading->channel_load_pct;
  link.ap_stations = reading->station_count;
  link.co_channel_aps = reading->co_channel_count;
  link.co_channel_best_pct = reading->strongest_co_channel_pct;
  // One percentage from the adapter is enough to skip this, so the two shares never come from
  // different sources.
  if (!link.retry_pct && !link.ack_failure_pct && kept && reading->counters) {
    const StationWindow w = station_window(*kept, *reading->counters);
    link.retry_pct = w.retry_pct;
    link.ack_failure_pct = w.ack_failure_pct;
  }
  // A reading without counters clears what was kept, so the next call has no window to measure.
  return reading->counters;
}

std::optional<std::uint32_t> freq_to_channel(std::uint32_t mhz) {
  // Channel 14 lies off the 5 MHz grid: the formula below would give 15. On the grid, 2437 gives
  // 6, 5180 gives 36 and 5955 gives 1; a frequency between channels rounds down, so 2414 gives 1.
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz <= 2472) return (mhz - 2407) / 5;
  if (mhz >= 5160 && mhz <= 5885) return (mhz - 5000) / 5;
  if (mhz >= 5955 && mhz <= 7115) return (mhz - 5950) / 5;
  return std::nullopt;
}

}  // namespace tolvaran::wifi
