// The view builder: everything one view is made from, gathered from the agent's files, the
// history (opened read-only for the one build) and the system, then summarized. It writes
// nothing, keeps nothing between calls and never fails: what cannot be had is absent, silently.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/platform/vpn_server.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/recent.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/view/panel_view.hpp"
#include "tolvaran/panel/view/summary.hpp"

namespace tolvaran::panel::view {

// What a build asks of the system: the VPN server and the time zone.
struct System {
  platform::VpnServer& vpn_server;
  platform::Host& host;
};

// The view of `range` at `now` (Unix seconds), asking this platform's system.
PanelView build(const Paths& paths, Range range, double now);
PanelView build(const Paths& paths, Range range, double now, const System& system);

// What `build` summarizes: everything gathered for the view of `range` at `now`.
SummaryInput gather(const Paths& paths, Range range, double now, const System& system);

// The history in `state_dir`, opened read-only; none when it is missing, not a regular file, or
// cannot be opened. Creates nothing beside it.
std::optional<Store> open_history(const StateDir& state_dir);

// The points of the recent file whose five-second bucket ends after `now − cutoff_s` and that
// start at or before `now`, in the file's order; none without a file.
std::vector<RecentPoint> window_points(const std::optional<RecentFile>& recent, double cutoff_s, double now);

// The chart point of one stored minute.
RecentPoint minute_point(const MinuteRow& row);

// The far-leg medians of the minutes measured through the same tunnel as `tunnel_key`, oldest
// first.
std::vector<double> tunnel_values(std::span<const MinuteRow> rows, std::string_view tunnel_key);

}  // namespace tolvaran::panel::view
