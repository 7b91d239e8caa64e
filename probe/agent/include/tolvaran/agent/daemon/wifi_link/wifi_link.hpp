// Thread: called only on the daemon's measuring thread.
// The Wi-Fi link watch as a part of the daemon that owns its state: the watch of the route's
// Wi-Fi link (association, roams, band and channel changes, rate drops, their events) with the
// link it sees, and the signal readings of the last 30 minutes that recent.json carries. The
// daemon gives it the route, the interface's traffic and the store at each step; the speed checks
// ask it whether the link has settled, the minute and the pass read the current link.
#pragma once

#include <optional>
#include <utility>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/linkwatch/link_watch.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/wifi.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::agent {

class WifiLink {
 public:
  // One pass at `now` on the current route: at most one reading a second, on a Wi-Fi route only.
  // `traffic_bps` is the interface's receive plus transmit rate (0 when unknown). Gives true when
  // it read the link.
  bool pass(store::Store& store, Machine& machine, const std::optional<platform::Route>& route, double traffic_bps,
            double now) {
    return watch_.pass(store, machine, signal_history_, route, traffic_bps, now);
  }
  // The band change the passes saw since the last look, handed over once.
  std::optional<double> take_band_change() { return std::exchange(watch_.band_changed_at, std::nullopt); }
  // Watching stopped at `at`: the open rate drop and disassociation close as not watched, and the
  // link is forgotten.
  void reset(store::Store& store, double at) { watch_.reset(store, at); }
  // The route moved to another network at `now`: a rate drop ends there; on a Wi-Fi route the
  // link was seen going and its return is this network, so an open disassociation ends there
  // too; then the link is forgotten.
  void network_changed(store::Store& store, bool on_wifi, double now);

  // Associated and not declared gone.
  bool associated() const { return watch_.associated(); }
  // No transmit-rate drop in progress, and the association settled at least `settle_s` ago (or
  // never changed).
  bool settled(double now, double settle_s) const;
  // The current link; none once declared gone, after a reset, or off Wi-Fi.
  const std::optional<platform::WifiReading>& reading() const { return watch_.current; }
  // The (time, RSSI) of the readings of the last 1800 s, oldest first.
  const linkwatch::SignalHistory& signal_history() const { return signal_history_; }

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  linkwatch::LinkWatch watch_;
  linkwatch::SignalHistory signal_history_;
};

}  // namespace tolvaran::agent
