// The daemon's side of the Wi-Fi link watch: its pass every tick, its reset, the route change,
// the band change's speed check, and the "network-change" event of a newly adopted network.
#include <fmt/format.h>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/open_events/journal.hpp"
#include "tolvaran/core/record/fingerprint.hpp"

namespace tolvaran::agent {
namespace {


// With no earlier kind both comparisons are false, so the general text is used; so it is for Wi-Fi
// to Wi-Fi.
std::string_view network_change_text(std::optional<platform::IfaceKind> before, platform::IfaceKind now_kind) {
  using K = platform::IfaceKind;
  if (before == K::wifi && now_kind == K::ethernet) return "Moved from Wi-Fi to the cable";
  if (before == K::ethernet && now_kind == K::wifi) return "Moved from the cable to Wi-Fi";
  return "Joined a different network";
}

}  // namespace

void Daemon::wifi_link_watch(double now) {
  const OwnRates& rates = minute_rows_.traffic().rates;
  // A missing rate counts as zero: 3000000 received and no sent rate give 3000000.
  const double traffic_bps = rates.rx_bps.value_or(0.0) + rates.tx_bps.value_or(0.0);
  if (!wifi_.pass(store_, *deps_.machine, probes_.route(), traffic_bps, now)) return;
  band_change_check(now);
}

void Daemon::band_change_check(double now) {
  const std::optional<double> changed = wifi_.take_band_change();
  // Only the presence of a value matters here; the number itself is not used.
  if (changed) speed_.band_changed(now);
}

void Daemon::reset_link_watch(double at) { wifi_.reset(store_, at); }

// The default route must run over Wi-Fi too: a machine routed over the cable gets false even while
// its Wi-Fi is associated.
bool Daemon::wifi_associated() const {
  return probes_.route() && probes_.route()->kind == platform::IfaceKind::wifi && wifi_.associated();
}

void Daemon::link_watch_network_changed(double now) {
  // Without a route this passes false, and WifiLink then closes the rate drop but no
  // disassociation.
  wifi_.network_changed(store_, probes_.route() && probes_.route()->kind == platform::IfaceKind::wifi, now);
}

void Daemon::network_change_event(std::optional<platform::IfaceKind> before, platform::IfaceKind now_kind,
                                  double now) {
  std::string detail(network_change_text(before, now_kind));
  if (probes_.route() && probes_.route()->gateway && fingerprint::network_kind(probes_.route()->gateway->text()) == wire::NetworkKind::tether) {
    detail += " · tethered";
  }
  const std::int64_t at = whole_seconds(now);
  // Opened and closed at the same second, so the event marks a moment and has no length. If
  // opening fails there is no id to close, and the info line is left out as well.
  auto id = store_.open_event(at, EventKind::network_change, Severity::ok, EventLeg::local, detail);
  if (!id) {
    daemon_log()->error("store: network-change: {}", id.error().text());
    return;
  }
  (void)store_.close_event(*id, at);
  daemon_log()->info("link event: network-change: {}", detail);
}

}  // namespace tolvaran::agent
