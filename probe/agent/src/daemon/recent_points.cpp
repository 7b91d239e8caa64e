// The recent points: `recent.json` rewritten every 60 s, or every 5 s while the panel's heartbeat
// says that it is open, so an open panel draws a chart at most about 5 s old.
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/model/recent.hpp"

namespace tolvaran::agent {
namespace {

constexpr double rewrite_period_s = 60.0;
constexpr double open_period_s = 5.0;
constexpr double heartbeat_reread_s = 1.0;
constexpr double recent_span_s = 1800.0;

}  // namespace

bool Daemon::panel_open(double now) {
  // Read at most once a second; a reading dated in the future (a clock step back) is read again.
  if (heartbeat_read && heartbeat_read->first <= now && now - heartbeat_read->first < heartbeat_reread_s) {
    return heartbeat_read->second;
  }
  bool fresh = false;
  if (auto read = statefile::read_file_capped(state_dir / panel_files::heartbeat_file, panel_files::heartbeat_cap)) {
    if (const std::optional<double> t = panel_files::heartbeat_time(read->bytes)) {
      fresh = panel_files::heartbeat_fresh(*t, now);
    }
  }
  heartbeat_read = std::pair{now, fresh};
  return fresh;
}

void Daemon::recent_points(double now) {
  const double since = now - last.recent;
  if (since < open_period_s) return;
  if (since < rewrite_period_s && !panel_open(now)) return;
  last.recent = now;

  std::vector<recent::VpnSpan> vpn_spans;
  if (vpn_sighting) vpn_spans.push_back({vpn_since, now});
  const std::vector<Sample> local = slot_samples(router_series, recent_span_s, now);
  const std::vector<std::vector<Sample>> internet = internet_samples(recent_span_s, now);
  std::vector<std::vector<Sample>> edge;
  if (edge_leg_usable()) {
    for (const InstrumentSlot& slot : edge_slots) edge.push_back(slot_samples(slot.series, recent_span_s, now));
  }
  std::optional<std::vector<Sample>> far;
  if (paired_probe) far = slot_samples(pair_series, recent_span_s, now);
  recent::RecentFile file =
      recent::fold_paired(local, internet, edge, vpn_spans,
                          far ? std::optional<std::span<const Sample>>(*far) : std::nullopt, now);
  recent::attach_signal(file, signal_readings());
  // A failed write is dropped; the next turn writes again.
  (void)statefile::write_atomic(StateDir(state_dir) / StateDir::recent, file.to_json(),
                                {.replace = true, .flush = true});
}

// The signal readings of the last 30 minutes, as the Wi-Fi link watch keeps them.
std::vector<recent::SignalReading> Daemon::signal_readings() const { return signal_history; }

}  // namespace tolvaran::agent
