/*
 * Turns the minute rows, events and speed tests of one window into the figures a report shows.
 * compute_figures picks out the rows whose fingerprint matches the chosen network and hands them
 * to the latency, loss and Wi-Fi helpers, while outages come from the events, clipped to the
 * window. Values that are missing or not finite are left out of means and medians rather than read
 * as zero. App verdicts take their own path through measure_apps, which apps_measured also uses to
 * get the same inputs back from a finished report. No state is kept between calls.
 */
#include "tolvaran/core/report/figures.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::reportfile {

namespace {

// An absent value, a NaN and an infinity all count as not measured, so callers may dereference x
// as soon as this returns true.
bool finite(const std::optional<double>& x) { return x.has_value() && std::isfinite(*x); }

bool on_network(const MinuteRow& row, std::string_view fingerprint) {
  return row.network.has_value() && row.network->fingerprint == fingerprint;
}

// Adds the lengths as given, without merging: spans 0 to 60 and 30 to 90 make 2 outages and 120
// seconds.
OutageFigure outage_of(std::span<const Span> spans) {
  OutageFigure f;
  f.count = static_cast<std::uint32_t>(spans.size());
  for (const Span& s : spans) f.seconds += s.end - s.start;
  return f;
}

// pick chooses the leg to read. Each row adds one entry, empty where that leg has no loss value,
// and loss_pct drops the empty ones so they don't pull the mean down.
template <class Pick>
std::optional<double> loss_over(std::span<const MinuteRow* const> rows, Pick pick) {
  std::vector<std::optional<double>> fractions;
  fractions.reserve(rows.size());
  for (const MinuteRow* r : rows) fractions.push_back(pick(*r).loss);
  return loss_pct(fractions);
}

// Here pick may also return nothing, for a minute in which the leg cannot be worked out;
// leg_latency skips such minutes.
template <class Pick>
std::optional<LegLatency> latency_over(std::span<const MinuteRow* const> rows, Pick pick) {
  std::vector<std::optional<Stats>> stats;
  stats.reserve(rows.size());
  for (const MinuteRow* r : rows) stats.push_back(pick(*r));
  return leg_latency(stats);
}

// The link is checked row by row, because a network that was mostly on Wi-Fi can still hold
// minutes on another link. Drops and roams come from the event list as given, with no match
// against the rows.
std::optional<WifiFigures> wifi_of(std::span<const MinuteRow* const> read, std::span<const ReportEvent> events,
                                   const Rules& rules) {
  WifiFigures w;
  std::vector<double> rssi;
  for (const MinuteRow* r : read) {
    if (r->link.kind != platform::IfaceKind::wifi) continue;
    ++w.minutes;
    if (r->link.rssi_dbm) {
      const std::int32_t dbm = *r->link.rssi_dbm;
      rssi.push_back(static_cast<double>(dbm));
      // Both limits are strict and weak is tested first, so a minute lands in one count at most.
      // With limits of -75 and -67, a reading of -80 is weak, -70 is fair and -67 is neither.
      if (dbm < rules.weak_dbm) ++w.weak;
      else if (dbm < rules.fair_dbm) ++w.fair;
    }
    if (r->link.band_mhz && *r->link.band_mhz >= 2400 && *r->link.band_mhz <= 2500) ++w.band_24;
  }
  if (!rssi.empty()) {
    std::sort(rssi.begin(), rssi.end());
    // The median of signed 32-bit values stays within their range.
    w.rssi_p50 = static_cast<std::int32_t>(round_half_even(0, median(rssi)));
  }
  for (const ReportEvent& e : events) {
    if (e.kind == EventKind::disassociate) ++w.drops;
    else if (e.kind == EventKind::roam) ++w.roams;
  }
  return w;
}

// Gives nothing for a null network or when no test counts. A test needs a finite download speed to
// count, but not an upload speed, so the upload median may rest on fewer tests than checks says.
std::optional<SpeedFigures> speed_of(std::span<const TestRecord> tests, const NetworkEntry* network) {
  if (network == nullptr) return std::nullopt;
  std::vector<double> downs;
  std::vector<double> ups;
  for (const TestRecord& t : tests) {
    const bool counted = t.kind == wire::TestKind::content && t.ok && finite(t.down_mbps) &&
                         t.network.fingerprint == network->fingerprint;
    if (!counted) continue;
    downs.push_back(*t.down_mbps);
    if (finite(t.up_mbps)) ups.push_back(*t.up_mbps);
  }
  if (downs.empty()) return std::nullopt;
  SpeedFigures s;
  // The count is taken before downs is moved into lower_median on the next line; after the move
  // its size can't be relied on.
  s.checks = static_cast<std::uint32_t>(downs.size());
  s.down_mbps = round_half_even(2, *lower_median(std::move(downs)));
  if (auto up = lower_median(std::move(ups))) s.up_mbps = round_half_even(2, *up);
  return s;
}

}  // namespace

// Each matching event is cut to the window, and one that has not ended runs to the window's end.
// In a window from 1000 to 4600, an event from 900 to 1100 gives 1000 to 1100, and one still open
// since 4500 gives 4500 to 4600. An empty leg matches every leg.
std::vector<Span> intervals(std::span<const ReportEvent> events, EventKind kind, std::optional<EventLeg> leg,
                            const Window& window) {
  std::vector<Span> out;
  for (const ReportEvent& e : events) {
    if (e.kind != kind || (leg && e.leg != *leg)) continue;
    const Span s{std::max(e.ts, window.from), std::min(e.ended_ts.value_or(window.to), window.to)};
    // An event wholly outside the window comes out reversed, as 800 to 900 becomes 1000 to 900 in
    // the window above. Dropping it here keeps negative lengths out of outage_of.
    if (s.end > s.start) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The two figures are combined differently: p50 is the median of the minutes' p50s, p95 the mean
// of their p95s. Minutes with p95s of 10, 20 and 60 give 30. Either may be missing alone; the
// result is empty only when both are.
std::optional<LegLatency> leg_latency(std::span<const std::optional<Stats>> minutes) {
  std::vector<double> p50s;
  std::vector<double> p95s;
  for (const auto& s : minutes) {
    if (!s) continue;
    if (finite(s->p50)) p50s.push_back(*s->p50);
    if (finite(s->p95)) p95s.push_back(*s->p95);
  }
  if (p50s.empty() && p95s.empty()) return std::nullopt;
  LegLatency out;
  if (!p50s.empty()) {
    std::sort(p50s.begin(), p50s.end());
    out.p50 = round_half_even(2, median(p50s));
  }
  if (!p95s.empty()) out.p95 = round_half_even(2, fsum(p95s) / static_cast<double>(p95s.size()));
  return out;
}

// Takes fractions and returns a percentage, with each measured minute weighing the same. Fractions
// 0 and 0.02 plus a missing one give 1.0, as the mean is taken over two minutes, not three.
std::optional<double> loss_pct(std::span<const std::optional<double>> fractions) {
  std::vector<double> kept;
  for (const auto& f : fractions) {
    if (finite(f)) kept.push_back(*f);
  }
  if (kept.empty()) return std::nullopt;
  return round_half_even(2, fsum(kept) / static_cast<double>(kept.size()) * 100.0);
}

// For an even count this takes the lower of the two middle values, so the result is a speed that
// was really measured: 10, 20, 30 and 40 give index 1, which is 20.
std::optional<double> lower_median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  // strong_order ranks every double, NaN included. A plain less-than is not a valid ordering for
  // std::sort once a NaN is present.
  std::sort(values.begin(), values.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  return values[(values.size() - 1) / 2];
}

// Puts one row and the outages that touch it into the form the app verdicts read. The isp and
// beyond figures exist only if the row has an edge leg, and use the same pairs of legs as the
// latency figures in compute_figures.
apps::MinuteFigures minute_figures(std::span<const ReportEvent> events, const MinuteRow& row) {
  apps::MinuteFigures f;
  f.internet_p95_ms = row.internet.p95;
  f.internet_loss = row.internet.loss;
  f.local_p95_ms = row.local.p95;
  if (row.edge) {
    f.isp_p95_ms = score::wan_from(*row.edge, row.local).p95;
    f.beyond_p95_ms = score::wan_from(row.internet, *row.edge).p95;
  }
  f.far_p95_ms = row.far_leg().p95;
  f.load = row.load;

  // Outage events come before the row's own outage mark. A local outage settles the state and ends
  // the search; among other legs the last overlapping event in the list wins.
  std::optional<StateWord> state;
  for (const ReportEvent& e : events) {
    if (e.kind != EventKind::outage) continue;
    // The minute is half open, from ts up to but not including ts + 60. For a row at 600, an
    // outage from 540 to 600 misses it and one from 659 to 700 touches it. An outage without an
    // end is still going on.
    const bool overlaps = e.ts < row.ts + 60 && (!e.ended_ts || *e.ended_ts > row.ts);
    if (!overlaps) continue;
    const std::optional<OutageLeg> leg = outage_leg(e.leg.known());
    if (!leg) continue;
    state = down_state(*leg);
    if (*leg == OutageLeg::local) break;
  }
  // Reached without a state only if no event with a usable leg overlapped the minute, so the row's
  // mark never overrides an event.
  if (!state && row.outage && row.outage->known()) state = down_state(*row.outage->known());
  f.state = state.value_or(StateWord::ok);
  return f;
}

// Applies a stricter filter than speed_of: a test run over a VPN is left out too. Band and time go
// along with each check, so that speed_from_history can weigh them against the latest band change
// and the current band.
score::SpeedReading verdict_speed(std::span<const TestRecord> tests, std::span<const ReportEvent> events,
                                  std::string_view fingerprint, const Window& window,
                                  std::optional<std::uint32_t> current_band) {
  std::vector<score::SpeedCheck> checks;
  for (const TestRecord& t : tests) {
    const bool counted = t.kind == wire::TestKind::content && t.ok && !t.vpn && t.network.fingerprint == fingerprint &&
                         finite(t.down_mbps);
    if (!counted) continue;
    score::SpeedCheck c;
    c.down_mbps = *t.down_mbps;
    if (finite(t.up_mbps)) c.up_mbps = t.up_mbps;
    c.band_mhz = t.band_mhz;
    c.at = static_cast<double>(t.ts);
    checks.push_back(c);
  }
  // Puts the newest check first; the stable sort keeps tests with the same time in their given
  // order.
  std::stable_sort(checks.begin(), checks.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  std::optional<double> band_changed;
  for (const ReportEvent& e : events) {
    if (e.kind == EventKind::band_change && e.ts <= window.to) {
      // Keeps the latest change up to the window's end. The first one found is compared with
      // itself, so no starting value is needed.
      band_changed = std::max(band_changed.value_or(static_cast<double>(e.ts)), static_cast<double>(e.ts));
    }
  }
  return score::speed_from_history(checks, static_cast<double>(window.to), band_changed, current_band);
}

apps::Measured measure_apps(std::span<const MinuteRow> minutes, std::span<const ReportEvent> events,
                            std::span<const TestRecord> tests, std::optional<std::string_view> fingerprint,
                            const Window& window) {
  // Only outage events decide a minute's state: look through those alone for every minute.
  std::vector<ReportEvent> outages;
  for (const ReportEvent& e : events) {
    if (e.kind == EventKind::outage) outages.push_back(e);
  }
  std::vector<apps::MinuteFigures> figures;
  const MinuteRow* newest = nullptr;
  if (fingerprint) {
    for (const MinuteRow& row : minutes) {
      if (!on_network(row, *fingerprint)) continue;
      figures.push_back(minute_figures(outages, row));
      // The newest row on this network at or before the window's end supplies the current band.
      // With equal times the first row stays.
      if (row.ts <= window.to && (newest == nullptr || row.ts > newest->ts)) newest = &row;
    }
  }
  // With no network there are no figures and no speeds to pass on, but measure is still called so
  // that the caller gets a result of the usual form.
  if (!fingerprint) return apps::measure(figures, std::nullopt, std::nullopt, false);
  const std::optional<std::uint32_t> band = newest != nullptr ? newest->link.band_mhz : std::nullopt;
  const score::SpeedReading speed = verdict_speed(tests, events, *fingerprint, window, band);
  return apps::measure(figures, speed.down_mbps, speed.up_mbps, speed.counts_for_the_index);
}

// Finds the fingerprint through the network id in the summary. An id that matches no entry is
// treated like no network. The view points into the report, which outlives the call.
apps::Measured apps_measured(const Report& report) {
  std::optional<std::string_view> fingerprint;
  if (report.summary.network) {
    for (const NetworkEntry& n : report.networks) {
      if (n.id == *report.summary.network) {
        fingerprint = n.fingerprint;
        break;
      }
    }
  }
  return measure_apps(report.minutes, report.events, report.tests, fingerprint, report.window);
}

// Keeps at most the last 1800 seconds of the window, end excluded: for a window from 1000 to 4600,
// points from 2800 up to just before 4600. With no point left the result is empty rather than an
// empty chart.
std::optional<Recent> recent_of(const std::optional<RecentInput>& recent, const Window& window) {
  if (!recent) return std::nullopt;
  const double from = static_cast<double>(std::max(window.from, window.to - 1800));
  const double to = static_cast<double>(window.to);
  Recent out;
  for (const recent::RecentPoint& p : recent->points) {
    if (from <= p.t && p.t < to) out.points.push_back(p);
  }
  if (out.points.empty()) return std::nullopt;
  // Rounded half away from zero, then held to 1 … 3600 (a NaN width reads as the least).
  const double width = std::round(recent->bucket_s);
  // The comparisons run before the cast because converting a NaN or an out-of-range double to an
  // integer is undefined. A NaN fails both and ends at 1.
  out.bucket_s = width >= 3600.0 ? 3600u : width >= 1.0 ? static_cast<std::uint32_t>(width) : 1u;
  return out;
}

// The minute rows are counted as given and not checked against the window. With a null network no
// row is read, so latency, loss, Wi-Fi and speed stay empty, while outages are still worked out
// from the events.
FigureSet compute_figures(std::span<const MinuteRow> minutes, std::span<const ReportEvent> events,
                          std::span<const TestRecord> tests, const NetworkEntry* network, const Window& window,
                          const Rules& rules) {
  FigureSet out;
  Figures& f = out.figures;

  // Holds pointers into minutes, so the rows are not copied and must stay in place until this
  // returns.
  std::vector<const MinuteRow*> read;
  if (network != nullptr) {
    for (const MinuteRow& row : minutes) {
      if (on_network(row, network->fingerprint)) read.push_back(&row);
    }
  }
  // One row with an edge leg is enough to turn on the isp and beyond figures; rows without one are
  // then skipped in those figures.
  out.split = std::any_of(read.begin(), read.end(), [](const MinuteRow* r) { return r->edge.has_value(); });

  MinuteCounts& c = f.minutes;
  c.window = window.hours * 60;
  c.measured = static_cast<std::uint32_t>(minutes.size());
  c.read = static_cast<std::uint32_t>(read.size());
  // Cannot wrap below zero, since read is a subset of minutes. Rows with no network at all are
  // counted here too.
  c.other_networks = c.measured - c.read;
  // These counts are independent, so one minute may add to several of them.
  for (const MinuteRow* r : read) {
    if (r->network->kind == wire::NetworkKind::tether) ++c.tether;
    if (r->vpn) ++c.vpn;
    if (r->captive) ++c.captive;
    if (std::any_of(r->blocked.begin(), r->blocked.end(),
                    [](const auto& b) { return b.leg == wire::BlockedLeg::local; })) {
      ++c.blocked;
    }
  }

  out.router_spans = intervals(events, EventKind::outage, EventLeg::local, window);
  out.wan_spans = intervals(events, EventKind::outage, EventLeg::wan, window);
  f.outages.router = outage_of(out.router_spans);
  f.outages.wan = outage_of(out.wan_spans);
  if (out.split) {
    out.isp_spans = intervals(events, EventKind::outage, EventLeg::isp, window);
    out.beyond_spans = intervals(events, EventKind::outage, EventLeg::beyond, window);
    f.outages.isp = outage_of(out.isp_spans);
    f.outages.beyond = outage_of(out.beyond_spans);
  }
  out.drop_spans = intervals(events, EventKind::disassociate, std::nullopt, window);

  f.latency.local = latency_over(read, [](const MinuteRow& r) { return std::optional<Stats>(r.local); });
  f.latency.wan = latency_over(read, [](const MinuteRow& r) { return std::optional<Stats>(r.far_leg()); });
  if (out.split) {
    f.latency.isp = latency_over(read, [](const MinuteRow& r) {
      return r.edge ? std::optional<Stats>(score::wan_from(*r.edge, r.local)) : std::nullopt;
    });
    f.latency.beyond = latency_over(read, [](const MinuteRow& r) {
      return r.edge ? std::optional<Stats>(score::wan_from(r.internet, *r.edge)) : std::nullopt;
    });
  }
  f.loss_pct.local = loss_over(read, [](const MinuteRow& r) -> const Stats& { return r.local; });
  f.loss_pct.internet = loss_over(read, [](const MinuteRow& r) -> const Stats& { return r.internet; });

  // This looks at the network's own link kind, while wifi_of looks at the link of each minute.
  if (network != nullptr && network->link == platform::IfaceKind::wifi) f.wifi = wifi_of(read, events, rules);

  std::optional<std::string_view> fingerprint;
  if (network != nullptr) fingerprint = network->fingerprint;
  out.measured = measure_apps(minutes, events, tests, fingerprint, window);
  f.apps = apps::verdicts(out.measured);
  f.speed = speed_of(tests, network);
  return out;
}

}  // namespace tolvaran::reportfile
