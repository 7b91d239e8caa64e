// The Wi-Fi link's part of a network change, and whether its watch has settled.
#include "tolvaran/agent/daemon/wifi_link/wifi_link.hpp"

namespace tolvaran::agent {

void WifiLink::network_changed(store::Store& store, bool on_wifi, double now) {
  watch_.close_rate_drop(store, now);
  if (on_wifi) {
    const double gap = watch_.last_seen ? now - *watch_.last_seen : 0.0;
    watch_.close_disassociation(store, now, gap, "");
  }
  watch_.reset(store, now);
}

bool WifiLink::settled(double now, double settle_s) const {
  if (watch_.rate_drop_in_progress()) return false;
  return !watch_.settled_since || now - *watch_.settled_since >= settle_s;
}

}  // namespace tolvaran::agent
