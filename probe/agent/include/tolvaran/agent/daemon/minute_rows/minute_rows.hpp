// Thread: called only on the daemon's measuring thread.
// This computer's own traffic and what the minute rows keep between minutes, as a part of the
// daemon that owns them: the traffic watch on the route's counters, the Wi-Fi station counters the
// next minute's frame percentages are taken against, the last VPN interval that ended, the last
// minute's internet figures and segment figures, the paired-loss minutes of the last 720 s, and
// whether the last minute was metered.
//
// The row itself is built by the daemon from the probe set; this part keeps what one row hands to
// the next and to the two-second pass.
#pragma once

#include <optional>
#include <vector>

#include "tolvaran/agent/daemon/own_traffic/own_traffic_watch.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/platform/wifi.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::agent {

// The last VPN interval that ended: the sighting's wire record with when it began and ended.
// Remembered as its event closes, so a minute row or speed check just after a VPN went away still
// names it; forgotten after a gap in watching.
struct VpnInterval {
  wire::Vpn vpn;
  double start = 0.0;
  double end = 0.0;
};

// The last minute's internet figures, merged over the seated internet slots.
struct MinuteFigures {
  Stats internet;
  double at = 0.0;
};

// The last minute's p95 of each segment of the path.
struct SegmentFigures {
  double at = 0.0;
  std::optional<double> local_p95;
  std::optional<double> isp_p95;
  std::optional<double> beyond_p95;
};

class MinuteRows {
 public:
  static constexpr double vpn_kept_s = 60.0;
  static constexpr double pair_minutes_s = 720.0;

  // ---- own traffic, every tick that is not paused ----
  // One counter reading of the route's interface at `now`; none (no route, no counters) drops
  // every list, rate and the load. `checking`: a speed check runs, so no link rate is taken.
  void traffic_step(const std::optional<platform::Counters>& counters, double now, bool checking, double load_floor);
  // Forgets the traffic readings (a gap or a clock step made them incomparable).
  void clear_traffic() { traffic_.clear(); }
  const OwnTrafficWatch& traffic() const { return traffic_; }

  // ---- the minute step ----
  // The internet figures of the minute at `now`.
  void internet_figures(const Stats& internet, double now) { internet_ = MinuteFigures{internet, now}; }
  // Whether the minute at `now` is metered.
  void set_metered(bool metered) { metered_ = metered; }
  // The minute's own traffic summary (taken once per minute) with its rates.
  void take_traffic(MinuteInputs& in) {
    in.rx_bps = traffic_.rates.rx_bps;
    in.tx_bps = traffic_.rates.tx_bps;
    in.rx_pps = traffic_.rates.rx_pps;
    in.tx_pps = traffic_.rates.tx_pps;
    in.traffic = traffic_.accumulator.take_minute();
  }
  // The Wi-Fi link's frame percentages against the previous minute's station counters; `reading`
  // is this minute's. `on_wifi` false: no station counters are kept.
  void station(wire::Link& link, bool on_wifi, const std::optional<platform::StationReading>& reading);
  // The VPN a minute at `now` names when none is sighted: the last interval, if it ended at most
  // 60 s before.
  std::optional<wire::Vpn> recent_vpn(double now) const;
  // After the row at `now` is built: its segment figures, and its paired-loss minute added to the
  // last 720 s (filled from the stored rows the first time).
  void row_built(store::Store& store, const MinuteRow& row, double now);

  // ---- what other parts of the daemon tell ----
  // A VPN sighting's event closed.
  void vpn_ended(VpnInterval interval) { last_vpn_ = std::move(interval); }
  // A gap in watching: the last VPN interval is forgotten.
  void forget_vpn() { last_vpn_.reset(); }

  // ---- what it gives ----
  const std::optional<MinuteFigures>& internet() const { return internet_; }
  const std::optional<SegmentFigures>& segments() const { return segments_; }
  const std::vector<score::LossMinute>& recent_pair_minutes() const { return pair_minutes_; }
  bool metered() const { return metered_; }

  // Moves the traffic's busy and first-reading times and the figures' times with a clock step. The
  // last VPN interval is not moved: the step's end of watching forgets it.
  void shift_wall(const WallShift& shift) {
    shift(traffic_.busy_since);
    shift(traffic_.first_counter_at);
    if (internet_) shift(internet_->at);
    if (segments_) shift(segments_->at);
  }

 private:
  // The tests read and place what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  OwnTrafficWatch traffic_;
  // The station counters of the last minute on Wi-Fi; dropped on a minute off Wi-Fi.
  std::optional<platform::StationCounters> station_;
  std::optional<VpnInterval> last_vpn_;
  std::optional<MinuteFigures> internet_;
  std::optional<SegmentFigures> segments_;
  std::vector<score::LossMinute> pair_minutes_;  // oldest first
  bool metered_ = false;                         // the last minute's answer
};

}  // namespace tolvaran::agent
