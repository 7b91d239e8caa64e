// The recent points: the part's cadence and heartbeat, and the daemon's step that folds the samples
// of the last 30 minutes when a turn is due.
#include "tolvaran/agent/daemon/recent_points/recent_points.hpp"

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/record/panel.hpp"

namespace tolvaran::agent {

bool RecentPoints::take_turn(double now) {
  const double since = now - last_;
  if (since < open_period_s) return false;
  if (since < rewrite_period_s && !panel_open(now)) return false;
  last_ = now;
  return true;
}

void RecentPoints::write(const recent::RecentFile& file) const {
  // Without the full flush, as live.json: the file is rewritten every minute (every 5 s while the
  // panel is open), so a copy lost to a power cut is replaced at the next turn; the rename still
  // shows readers the previous document or the new one, never a part.
  (void)statefile::write_atomic(state_dir_ / StateDir::recent, file.to_json(),
                                {.replace = true, .flush = false});
}

bool RecentPoints::panel_open(double now) {
  if (heartbeat_read_ && heartbeat_read_->first <= now && now - heartbeat_read_->first < heartbeat_reread_s) {
    return heartbeat_read_->second;
  }
  bool fresh = false;
  // Looked for every second while a turn waits; without an open panel there is no file.
  auto read =
      statefile::read_file_capped_if_present(state_dir_.folder() / panel_files::heartbeat_file, panel_files::heartbeat_cap);
  if (read && *read) {
    if (const std::optional<double> t = panel_files::heartbeat_time((*read)->bytes)) {
      fresh = panel_files::heartbeat_fresh(*t, now);
    }
  }
  heartbeat_read_ = std::pair{now, fresh};
  return fresh;
}

void RecentPoints::shift_wall(const WallShift& shift) {
  shift(last_);
  if (heartbeat_read_) shift(heartbeat_read_->first);
}

void Daemon::recent_points(double now) {
  if (!recent_.take_turn(now)) return;
  constexpr double span = RecentPoints::span_s;
  std::vector<recent::VpnSpan> vpn_spans;
  if (follow_.sighting()) vpn_spans.push_back({follow_.since(), now});
  const std::vector<Sample> local = slot_samples(probes_.router_series(), span, now);
  const std::vector<std::vector<Sample>> internet = internet_samples(span, now);
  std::vector<std::vector<Sample>> edge;
  if (edge_leg_usable()) {
    for (const InstrumentSlot& slot : probes_.edge_slots()) edge.push_back(slot_samples(slot.series, span, now));
  }
  std::optional<std::vector<Sample>> far;
  if (probes_.paired_probe()) far = slot_samples(probes_.pair_series(), span, now);
  recent::RecentFile file =
      recent::fold_paired(local, internet, edge, vpn_spans,
                          far ? std::optional<std::span<const Sample>>(*far) : std::nullopt, now);
  // The signal readings of the last 30 minutes, as the Wi-Fi link watch keeps them.
  recent::attach_signal(file, wifi_.signal_history());
  recent_.write(file);
}

}  // namespace tolvaran::agent
