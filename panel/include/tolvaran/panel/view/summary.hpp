// The status summary: what the view builder gathered, turned into the view object the page
// shows. A pure function of its inputs and the time; it reads nothing and keeps nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/panel/view/live_file.hpp"
#include "tolvaran/core/record/vpn.hpp"
#include "tolvaran/model/recent.hpp"
#include "tolvaran/panel/view/events.hpp"
#include "tolvaran/panel/view/panel_view.hpp"

namespace tolvaran::panel::view {

// The history's Reliability figures over the last day, without the score the store computed
// from them, and the two counts summed.
struct ReliabilityFigures {
  double watched_s = 0.0;
  double window_s = 0.0;
  double outage_share = 0.0;
  std::uint64_t disruptions = 0;
  double disruption_share = 0.0;
  std::uint64_t outages = 0;
  std::uint64_t events = 0;  // outages and disruptions
  friend bool operator==(const ReliabilityFigures&, const ReliabilityFigures&) = default;
};

// The newest Wi-Fi band change of the last day: its sentence, its start, and the link-rate drops
// recorded from then to now.
struct NewestBandChange {
  std::string text;
  std::int64_t ts = 0;
  std::int64_t rate_drops = 0;
  friend bool operator==(const NewestBandChange&, const NewestBandChange&) = default;
};

// Everything a view is made from but the time.
struct SummaryInput {
  std::optional<ReliabilityFigures> reliability;
  std::optional<vpn::Baseline> vpn_baseline;
  std::optional<LiveFile> live;
  std::vector<RecentPoint> chart;          // the range's points, oldest first
  std::vector<RecentPoint> spark;          // the last 300 seconds, oldest first
  std::vector<ViewEvent> events;           // the range's journal lines, newest first
  std::vector<ViewEvent> recent_events;    // the last 305 seconds, newest first
  std::string brand;
  std::optional<NewestBandChange> band_change;
  std::optional<std::string> vpn_server;   // the server's address as text
  std::int32_t tz_offset_s = 0;
  Range range = Range::half_hour;
};

// A snapshot older than this is stale (this age itself is fresh).
inline constexpr double stale_after_s = 20.0;

// The seconds a range covers: 300, 1800, 3600, 86400.
double window_seconds(Range range);

// The view for `input` at `now` (Unix seconds). Never fails: each absence has its words.
PanelView summarize(const SummaryInput& input, double now);

}  // namespace tolvaran::panel::view
