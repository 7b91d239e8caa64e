// What the minute rows keep between rows: the own-traffic step, the Wi-Fi station, the VPN
// interval lately ended, the segment figures and the loss minutes of the last pair window.
#include "tolvaran/agent/daemon/minute_rows/minute_rows.hpp"

#include <algorithm>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/record/wifi.hpp"

namespace tolvaran::agent {

// Holds what one minute row needs from earlier ones: traffic counters, the Wi-Fi station, the last
// VPN, segment figures and loss minutes. Missing counters clear the traffic state, so the next
// sample starts afresh. row_built belongs after the row has been stored.
void MinuteRows::traffic_step(const std::optional<platform::Counters>& counters, double now, bool checking,
                              double load_floor) {
  if (!counters) {
    traffic_.clear();
    return;
  }
  traffic_.sample(*counters, now, checking, load_floor);
}

void MinuteRows::station(wire::Link& link, bool on_wifi, const std::optional<platform::StationReading>& reading) {
  if (!on_wifi) {
    // Forgotten off Wi-Fi, so a later connection is not compared with an old station.
    station_.reset();
    return;
  }
  station_ = wifi::add_station(link, station_, reading);
}

std::optional<wire::Vpn> MinuteRows::recent_vpn(double now) const {
  // An end later than now fails the first test and yields nothing.
  if (last_vpn_ && last_vpn_->end <= now && now - last_vpn_->end <= vpn_kept_s) return last_vpn_->vpn;
  return std::nullopt;
}

void MinuteRows::row_built(store::Store& store, const MinuteRow& row, double now) {
  const Stats far = row.far_leg();
  // With an edge reading the path splits at the edge; without one, the far leg stands for the
  // whole stretch.
  if (row.edge) {
    segments_ = SegmentFigures{now, row.local.p95, score::wan_from(*row.edge, row.local).p95,
                               score::wan_from(row.internet, *row.edge).p95};
  } else {
    segments_ = SegmentFigures{now, row.local.p95, std::nullopt, far.p95};
  }

  const double cut = now - pair_minutes_s;
  if (pair_minutes_.empty()) {
    // An empty list is refilled from the store, as after a restart.
    if (auto rows = store.minutes_since(whole_seconds(cut)); rows) {
      for (const MinuteRow& r : *rows) pair_minutes_.push_back(r.loss_minute());
    }
  }
  const score::LossMinute mine = row.loss_minute();
  // The refill may already contain this row, hence the test by timestamp.
  if (std::ranges::none_of(pair_minutes_, [&](const score::LossMinute& m) { return m.ts == mine.ts; })) {
    pair_minutes_.push_back(mine);
  }
  std::erase_if(pair_minutes_, [&](const score::LossMinute& m) { return static_cast<double>(m.ts) < cut; });
}

}  // namespace tolvaran::agent
