// The computations on collected history rows: outage statistics and the reliability selection.
#include "tolvaran/core/store/rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvaran::store {

// Stops at the lowest value instead of overflowing below it.
std::int64_t minute_before(std::int64_t t) {
  return t < std::numeric_limits<std::int64_t>::min() + 60 ? std::numeric_limits<std::int64_t>::min() : t - 60;
}

// Cuts each event to the window, takes off its excluded time and divides the sums by the window
// less all exclusions. The exclusions must lie inside the window and not overlap, as those of
// `unwatched_of` do, or time is taken off twice. With now 10000, window 3600 and 6800 to 7400
// excluded, an outage from 6000 to 7000 counts 600 - 200 = 400 seconds of 3000.
OutageStats outage_stats_of(std::span<const OutageRow> rows, std::span<const Interval> excluded, double window,
                            double now) {
  const double from = now - window;
  const std::int64_t from_whole = whole_seconds(from);
  double outage_time = 0.0;
  double disruption_time = 0.0;
  OutageStats out;
  for (const OutageRow& row : rows) {
    const bool outage = row.kind == EventKind::outage;
    if (!outage && row.kind != EventKind::disruption) continue;
    if (row.ended_ts.has_value() && *row.ended_ts < from_whole) continue;
    // An event still open runs up to now.
    const double end = row.ended_ts.has_value() ? std::min(now, static_cast<double>(*row.ended_ts)) : now;
    const double start = std::max(from, static_cast<double>(row.ts));
    double overlap = 0.0;
    for (const Interval& x : excluded) {
      // fmin and fmax take a NaN bound as no bound on that side.
      overlap += std::max(0.0, std::fmin(end, x.end) - std::fmax(start, x.start));
    }
    const double duration = end - start - overlap;
    // Drops events wholly excluded or starting after now, so they don't raise the counts; written
    // this way it drops a NaN too.
    if (!(duration > 0.0)) continue;
    if (outage) {
      ++out.outages;
      outage_time += duration;
    } else {
      ++out.disruptions;
      disruption_time += duration;
    }
  }
  double counted = window;
  for (const Interval& x : excluded) counted -= x.end - x.start;
  // With nothing left to count, or a NaN from an unbounded exclusion, the shares keep their
  // initial values.
  if (counted > 0.0) {
    out.outage_share = outage_time / counted;
    out.disruption_share = disruption_time / counted;
  }
  return out;
}

// An absent `wanted` matches only rows without a network. The order of the rows is kept.
std::vector<std::int64_t> reliability_select(std::span<const WatchedRow> rows,
                                             const std::optional<std::string>& wanted, double now) {
  std::vector<std::int64_t> out;
  for (const WatchedRow& row : rows) {
    if (static_cast<double>(row.ts) <= now && row.network == wanted) out.push_back(row.ts);
  }
  return out;
}

std::vector<std::int64_t> reliability_cut(std::vector<std::int64_t> times, std::int64_t threshold) {
  std::erase_if(times, [threshold](std::int64_t t) { return t < threshold; });
  return times;
}

// The rows must be in ascending time, since the day's oldest minute is found by counting back from
// the end. When a day's worth of minutes is spread over a longer time, the window widens to reach
// it, up to a week.
ReliabilityWindow reliability_window(std::span<const WatchedRow> rows, const std::optional<std::string>& newest,
                                     double at) {
  ReliabilityWindow out;
  out.times = reliability_select(rows, newest, at);
  if (out.times.size() >= reliability_day_minutes) {
    const double oldest_of_day = static_cast<double>(out.times[out.times.size() - reliability_day_minutes]);
    out.window_s = std::clamp(at - oldest_of_day, reliability_day_s, reliability_week_s);
  }
  // One minute more is kept, because a minute that began just before the window reaches into it.
  out.times = reliability_cut(std::move(out.times), minute_before(whole_seconds(at - out.window_s)));
  return out;
}

// Takes ascending times, each covering 60 seconds, and gives the uncovered gaps longer than 120.
// With window and `at` both 1000, times 0 and 300 give 60 to 300 and 360 to 1000.
std::vector<Interval> unwatched_of(std::span<const std::int64_t> times, double window, double at) {
  std::vector<Interval> out;
  double cursor = at - window;
  auto visit = [&](double t) {
    if (t - cursor > 120.0) out.push_back(Interval{cursor, std::min(t, at)});
    // The larger value keeps a minute from before the window from pulling the cursor back out of
    // it.
    cursor = std::max(cursor, t + 60.0);
  };
  for (std::int64_t t : times) visit(static_cast<double>(t));
  visit(at);  // the window's end closes a gap that runs up to it
  return out;
}

}  // namespace tolvaran::store
