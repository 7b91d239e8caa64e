/*
 * Gathers what the panel shows from the live file, the recent file and the history database, then
 * has it summarized against the same moment in time. The chart comes first, because the minutes it
 * read for a longer range are kept and can serve again for the tunnel's baseline. That baseline
 * also needs the tunnel named in the live file, which is why it waits for both. A source that
 * cannot be read leaves its own part empty while the others still fill theirs.
 */
#include "tolvaran/panel/view/build.hpp"

#include <algorithm>
#include <compare>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/core/platform/vpn_sighting.hpp"
#include "tolvaran/core/record/vpn.hpp"
#include "tolvaran/core/store/history_open.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/panel/view/events.hpp"
#include "tolvaran/panel/view/live_file.hpp"
#include "tolvaran/panel/view/recent.hpp"
#include "tolvaran/panel/view/summary.hpp"

namespace tolvaran::panel::view {

namespace {

// The spark always covers the last five minutes; the recent journal lines a little more.
constexpr double spark_window_s = 300.0;
constexpr double recent_events_s = 305.0;
constexpr std::int64_t recent_events_limit = 60;
constexpr std::int64_t range_events_limit = 12;
constexpr double band_change_window_s = 86400.0;

std::optional<double> median_of(const Stats& s) {
  // Without a sample there is no median to show, so a stored p50 beside a zero count is ignored.
  if (s.count == 0) return std::nullopt;
  return s.p50;
}

// The range's chart from the stored minutes of (from − 60, now], by time.
std::vector<RecentPoint> history_chart(std::span<const MinuteRow> rows, double from, double now) {
  std::vector<RecentPoint> chart;
  for (const MinuteRow& row : rows) {
    const auto ts = static_cast<double>(row.ts);
    // The extra 60 s keeps a minute that began before the range and reaches into it: with from at
    // 1000, a row at 960 stays and one at 940 goes.
    if (ts > from - 60.0 && ts <= now) chart.push_back(minute_point(row));
  }
  // A plain < on doubles is no total order, strong_order is; rows of the same second keep the
  // order they were read in.
  std::ranges::stable_sort(chart, [](const RecentPoint& a, const RecentPoint& b) {
    return std::strong_order(a.t, b.t) < 0;
  });
  return chart;
}

std::optional<ReliabilityFigures> reliability_of(Store& store, double now) {
  auto r = store.reliability(now);
  if (!r) return std::nullopt;
  // Filled by position, so the order must follow the struct's fields. The last figure is the sum
  // of both kinds: 2 outages and 3 disruptions give 5.
  return ReliabilityFigures{r->watched_s,        r->window_s, r->outage_share, r->disruptions,
                            r->disruption_share, r->outages,  r->outages + r->disruptions};
}

// The tunnel's level over the baseline window. `day` holds the minutes from some second on when
// the chart read them already (oldest first): when that covers the window, its rows are taken
// instead of reading the same minutes twice.
std::optional<vpn::Baseline> tunnel_baseline(Store& store, std::string_view key, double now,
                                             const std::optional<std::pair<std::int64_t, std::vector<MinuteRow>>>& day) {
  const std::int64_t since = whole_seconds(now) - vpn::strings().colour.baseline_window_s;
  if (day && day->first <= since) {
    // The chart's rows may begin earlier than the baseline window, and the search skips that part:
    // with rows from 5000 on and since at 8000, the baseline starts at the first row at or after
    // 8000. It relies on the rows being sorted by ts.
    auto first = std::ranges::lower_bound(day->second, since, {}, &MinuteRow::ts);
    return vpn::baseline(tunnel_values(std::span(first, day->second.end()), key));
  }
  auto rows = store.minutes_since(since);
  if (!rows) return std::nullopt;
  return vpn::baseline(tunnel_values(*rows, key));
}

void add_recent_events(SummaryInput& in, Store& store, double now) {
  auto got = store.recent_events_and_newest(now, whole_seconds(now - recent_events_s), recent_events_limit,
                                            EventKind::band_change, whole_seconds(now - band_change_window_s),
                                            EventKind::rate_drop);
  if (!got) return;
  in.recent_events = event_lines(std::move(got->events));
  if (got->newest) {
    // Taken before the next line moves the event away.
    const std::int64_t ts = got->newest->first.ts;
    ViewEvent line = event_sentence(std::move(got->newest->first));
    in.band_change = NewestBandChange{std::move(line.text), ts, got->newest->second};
  }
}

}  // namespace

std::optional<Store> open_history(const StateDir& state_dir) {
  auto opened = store::open_history_read_only(state_dir.history_db());
  // A failed open and an open that yields no store end alike, so callers simply go on without
  // history.
  if (!opened || !*opened) return std::nullopt;
  return std::move(**opened);
}

std::vector<RecentPoint> window_points(const std::optional<RecentFile>& recent, double cutoff_s, double now) {
  std::vector<RecentPoint> points;
  if (!recent) return points;
  const double cutoff = now - cutoff_s;
  for (const RecentPoint& p : recent->points) {
    // A point stands for a whole bucket, so it counts while the bucket's end lies past the cutoff.
    // With now 1000, a 300 s window and 10 s buckets the cutoff is 700: the point at 695 ends at
    // 705 and stays, the one at 690 ends at 700 and goes.
    if (cutoff < p.t + recent->bucket_s && p.t <= now) points.push_back(p);
  }
  return points;
}

RecentPoint minute_point(const MinuteRow& row) {
  RecentPoint p;
  p.t = static_cast<double>(row.ts);
  p.local = median_of(row.local);
  p.total = median_of(row.internet);
  p.wan = median_of(row.far_leg());
  const double cl = static_cast<double>(row.local.count);
  const double ci = static_cast<double>(row.internet.count);
  if (cl + ci > 0.0) {
    // The loss of both legs, weighted by their sample counts: 30 local samples at 0.1 and 10
    // internet samples at 0.5 give (3 + 5) / 40 = 0.2. A leg without a loss figure adds no loss,
    // yet its samples still weigh. With no samples at all the loss stays unset.
    const double lost = cl * row.local.loss.value_or(0.0) + ci * row.internet.loss.value_or(0.0);
    p.loss = round_half_even(3, lost / (cl + ci));
  }
  p.vpn = row.vpn && !row.vpn->via.empty();
  p.local_loss = row.local.loss;
  p.total_loss = row.internet.loss;
  return p;
}

std::vector<double> tunnel_values(std::span<const MinuteRow> rows, std::string_view tunnel_key) {
  std::vector<double> values;
  for (const MinuteRow& row : rows) {
    if (!row.vpn) continue;
    std::optional<std::string_view> colo;
    if (row.network && row.network->public_addr && row.network->public_addr->colo) {
      colo = *row.network->public_addr->colo;
    }
    // The row's identity is built by the same function as the live tunnel's key in gather, so
    // minutes spent on another tunnel stay out of the baseline.
    if (!vpn::same_tunnel(vpn::identity(row.vpn->iface, colo), tunnel_key)) continue;
    const Stats far = row.far_leg();
    if (far.count > 0 && far.p50) values.push_back(*far.p50);
  }
  return values;
}

PanelView build(const Paths& paths, Range range, double now) {
  return build(paths, range, now, System{platform::system_vpn_server(), platform::system_host()});
}

PanelView build(const Paths& paths, Range range, double now, const System& system) {
  return summarize(gather(paths, range, now, system), now);
}

SummaryInput gather(const Paths& paths, Range range, double now, const System& system) {
  SummaryInput in;
  in.live = LiveFile::read(paths.state());
  std::optional<Store> store = open_history(paths.state());
  const double from = now - window_seconds(range);
  // The two short ranges draw their chart from the recent file and so work without a database; the
  // longer ones need the stored minutes.
  const bool live_range = range == Range::five_minutes || range == Range::half_hour;
  // The minutes the chart read, from the second it read them from.
  std::optional<std::pair<std::int64_t, std::vector<MinuteRow>>> minutes;
  if (store) {
    if (!live_range) {
      // Starts a minute early to match the lower bound in history_chart, which would otherwise
      // miss the minute that straddles the start.
      const std::int64_t since = whole_seconds(from - 60.0);
      if (auto rows = store->minutes_since(since)) {
        in.chart = history_chart(*rows, from, now);
        // The rows are handed on only after the chart was made from them, and since goes along to
        // tell how far back they reach.
        minutes.emplace(since, std::move(*rows));
      }
    }
    if (auto events = store->events(range_events_limit, window_seconds(range), now)) {
      in.events = event_lines(std::move(*events));
    }
    in.reliability = reliability_of(*store, now);
  }
  const std::optional<RecentFile> recent = read_recent(paths.state());
  if (live_range) in.chart = window_points(recent, window_seconds(range), now);
  in.spark = window_points(recent, spark_window_s, now);

  if (in.live && in.live->vpn) {
    const LiveVpn& tunnel = *in.live->vpn;
    std::optional<std::string_view> exit;
    if (tunnel.exit) exit = *tunnel.exit;
    const std::string key = vpn::identity(tunnel.iface, exit);
    if (store) in.vpn_baseline = tunnel_baseline(*store, key, now, minutes);
    if (auto server = system.vpn_server.server()) in.vpn_server = server->text();
  }
  if (store) add_recent_events(in, *store, now);
  // An unknown time zone counts as UTC.
  in.tz_offset_s = system.host.tz_offset_s().value_or(0);
  in.brand = paths.name;
  in.range = range;
  return in;
}

}  // namespace tolvaran::panel::view
