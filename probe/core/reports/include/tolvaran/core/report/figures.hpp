// The report's figures: how the window's minutes divide, the outages of each leg, round-trip
// times and packet loss by leg, the Wi-Fi signal, the per-app verdicts and the speed checks, and
// the report's recent points. Everything is computed from inputs already cut to the window;
// nothing here fails: a missing or non-finite input leaves its figure absent or out of a count.
//
// "Read minutes" are the window's rows on the report network (the first of the window's
// networks); "the split" is available when some read minute carries the ISP-edge leg, so the path
// past the router can be told apart into the ISP's network and what lies beyond its edge.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/report/words.hpp"
#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::reportfile {

// The spans of the events of `kind` (and of `leg` when given), each cut to the window, an open
// event running to its end; empty spans dropped; sorted by start, then end; not merged.
std::vector<Span> intervals(std::span<const ReportEvent> events, EventKind kind, std::optional<EventLeg> leg,
                            const Window& window);

// A leg's latency over the read minutes: the median of their p50 values and the mean of their p95
// values (the mean of per-minute percentiles, not a percentile of the window), 2 decimals; absent
// when no minute has either.
std::optional<LegLatency> leg_latency(std::span<const std::optional<Stats>> minutes);

// The mean of the present, finite loss fractions as a percentage, 2 decimals; absent without one.
std::optional<double> loss_pct(std::span<const std::optional<double>> fractions);

// The element at (n − 1) / 2 of the values sorted in the total order of doubles: the middle, or
// the lower of the two middles; absent for no values.
std::optional<double> lower_median(std::vector<double> values);

// One minute as the per-app verdicts see it; its state word comes from the outage events that
// overlap the minute ("local" first of all, else the last of "wan" and "tunnel"), else from the
// row's own outage word.
apps::MinuteFigures minute_figures(std::span<const ReportEvent> events, const MinuteRow& row);

// The speed input of the per-app verdicts from the network's checks of the window: content checks
// that passed without a VPN, weighed as the live reading weighs them at the window's end.
score::SpeedReading verdict_speed(std::span<const TestRecord> tests, std::span<const ReportEvent> events,
                                  std::string_view fingerprint, const Window& window,
                                  std::optional<std::uint32_t> current_band);

// The measured per-app figures of the network's minutes and checks (none without a fingerprint).
apps::Measured measure_apps(std::span<const MinuteRow> minutes, std::span<const ReportEvent> events,
                            std::span<const TestRecord> tests, std::optional<std::string_view> fingerprint,
                            const Window& window);

// The same figures of a built report, from its own rows and the network its summary reads.
apps::Measured apps_measured(const Report& report);

// The report's recent points: those of the window's last 30 minutes, with the file's bucket width
// rounded half away from zero and held to 1 … 3600; absent without a file or a point.
std::optional<Recent> recent_of(const std::optional<RecentInput>& recent, const Window& window);

// What the verdict needs besides the figures themselves.
struct FigureSet {
  Figures figures;
  apps::Measured measured;
  bool split = false;
  std::vector<Span> router_spans;
  std::vector<Span> wan_spans;
  std::vector<Span> isp_spans;     // empty without the split
  std::vector<Span> beyond_spans;  // likewise
  std::vector<Span> drop_spans;    // Wi-Fi disassociations, of any leg
};

// Every figure of a report from the kept rows, tests and events, the report network (none when
// the window had no network) and the window, under the word table's rules.
FigureSet compute_figures(std::span<const MinuteRow> minutes, std::span<const ReportEvent> events,
                          std::span<const TestRecord> tests, const NetworkEntry* network, const Window& window,
                          const Rules& rules);

}  // namespace tolvaran::reportfile
