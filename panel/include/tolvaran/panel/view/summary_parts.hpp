// The parts of the status summary that stand on their own: the speed check's status, the three
// pillars, the path with its legs and sparkline, the Wi-Fi link with its band flag and this
// computer's own traffic. Each is a pure function of the summary's inputs and the time; the
// summary calls them in its order and decides which run for a stale snapshot.
#pragma once

#include <optional>
#include <vector>

#include "tolvaran/panel/view/live_file.hpp"
#include "tolvaran/panel/view/panel_view.hpp"
#include "tolvaran/panel/view/summary.hpp"

namespace tolvaran::panel::view {

// Where the asked-for speed check stands: idle without a fresh snapshot; else running, waiting,
// or a result that ended less than a minute ago (its figures only for "ok"); else idle.
CheckView check_of(const std::optional<LiveFile>& live, bool stale, double now);

// Response, Speed and Reliability, in that order.
std::vector<Pillar> pillars_of(const SummaryInput& input, const LiveFile& live, double now);

// The stops from this computer to the internet and the legs between them.
struct Path {
  std::vector<RouteStop> route;
  std::vector<Hop> hops;
};
Path path_of(const LiveFile& live, const std::optional<vpn::Baseline>& baseline);

// The newest 36 spark points and the Wi-Fi changes that fall on them, oldest first.
struct Spark {
  std::vector<RecentPoint> points;
  std::vector<ViewEvent> marks;
};
Spark spark_of(const std::vector<RecentPoint>& points, const std::vector<ViewEvent>& recent_events);

// The Wi-Fi link's facts; none for a link that is not Wi-Fi.
std::optional<ViewLink> link_of(const wire::Link& link);

// The flag after a move to 2.4 GHz that slowed the link, while the link is still on 2.4 GHz.
std::optional<BandFlag> band_flag_of(const wire::Link& link, const std::optional<NewestBandChange>& change, double now);

// This computer's own traffic while it is busy on the line; none while it is quiet.
std::optional<OwnView> own_of(const LiveFile& live, double now);

}  // namespace tolvaran::panel::view
