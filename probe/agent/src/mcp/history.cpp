/*
 * Answers a call for measurements over a period as a table with one row per time bucket. Minute
 * rows are read from the store, cut to the period, counted for coverage and gaps, then gathered
 * into buckets that follow the local clock. `figure_columns` drives both the header and the cells,
 * so the two stay aligned as long as they apply the same rule for edge columns. Whether edge
 * columns appear is settled once for the whole period, before the first row is built. When the
 * answer has to be shortened, the oldest rows go first.
 */
#include "tolvaran/agent/mcp/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <span>

#include "tolvaran/agent/mcp/clock.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/store/rows.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::mcp::tools {
namespace {

constexpr std::size_t gaps_listed = 20;

std::string bucket_names() {
  std::string names;
  for (const BucketSize& b : bucket_sizes) {
    if (!names.empty()) names += ", ";
    names += b.name;
  }
  return names;
}

// Gives null unless a bucket has exactly this length. `automatic_bucket` dereferences the result
// unchecked, so the table must keep entries of 60, 300, 900 and 3600 seconds.
const BucketSize* bucket_of_seconds(std::int64_t seconds) {
  for (const BucketSize& b : bucket_sizes) {
    if (b.seconds == seconds) return &b;
  }
  return nullptr;
}

// Division rounded up: 3700 seconds in hour buckets need 2 rows.
std::int64_t rows_needed(std::int64_t len, std::int64_t bucket) { return len / bucket + (len % bucket != 0 ? 1 : 0); }

// The bucket a period of `len` seconds gets when none is asked for.
const BucketSize& automatic_bucket(std::int64_t len) {
  // The limits are inclusive. Three hours come to 180 one-minute rows, 12 hours to 144 rows of
  // five minutes and 36 hours to 144 rows of a quarter of an hour; anything longer gets hour rows.
  if (len <= 10800) return *bucket_of_seconds(60);
  if (len <= 43200) return *bucket_of_seconds(300);
  if (len <= 129600) return *bucket_of_seconds(900);
  return *bucket_of_seconds(3600);
}

// How one column sums up the values of its bucket's minutes.
enum class Summary : std::uint8_t { p50, p95, loss, jitter };

// `values` must not be empty, since the means divide by its size. The median case also sorts it in
// place, so the caller can't count on its order afterwards.
double summarise(Summary how, std::vector<double>& values) {
  switch (how) {
    case Summary::p50:
    case Summary::jitter: {
      std::sort(values.begin(), values.end());
      const double m = round::median(values);
      // The p50 is rounded to two decimals and then to one, and the steps can't be merged: 10.746
      // becomes 10.75 and then 10.8, while a single step gives 10.7. Jitter is rounded once.
      return how == Summary::p50 ? round::round_half_even(1, round::round_half_even(2, m))
                                 : round::round_half_even(1, m);
    }
    // The mean of the minutes' own p95 values, not a p95 taken over the whole bucket.
    case Summary::p95:
      return round::round_half_even(
          1, round::round_half_even(2, round::fsum(values) / static_cast<double>(values.size())));
    // Minutes store loss as a fraction, and the column shows a percentage: 0, 0 and 0.05 average
    // to 0.01667 and give 1.67.
    case Summary::loss:
      return round::round_half_even(2, round::fsum(values) / static_cast<double>(values.size()) * 100.0);
  }
  return 0.0;
}

// One figure column: its name, how it sums up, and the value of one minute (none when the minute
// has no reading for it). Edge columns read only minutes with an edge reading.
struct Column {
  std::string_view name;
  Summary how;
  bool edge;
  std::optional<double> (*of)(const MinuteRow&);
};

// This and `beyond_leg` dereference the edge reading, so they may only be called for a minute that
// has one. `row_of` checks that first.
Stats isp_leg(const MinuteRow& m) { return score::wan_from(*m.edge, m.local); }
Stats beyond_leg(const MinuteRow& m) { return score::wan_from(m.internet, *m.edge); }

// The order here is the order of the cells in a row and of the names in the header. A column added
// here shows up in both.
constexpr Column figure_columns[] = {
    {"router_p50_ms", Summary::p50, false, [](const MinuteRow& m) { return m.local.p50; }},
    {"router_p95_ms", Summary::p95, false, [](const MinuteRow& m) { return m.local.p95; }},
    {"router_loss_pct", Summary::loss, false, [](const MinuteRow& m) { return m.local.loss; }},
    {"router_jitter_ms", Summary::jitter, false, [](const MinuteRow& m) { return m.local.jitter; }},
    {"past_router_p50_ms", Summary::p50, false, [](const MinuteRow& m) { return m.far_leg().p50; }},
    {"past_router_p95_ms", Summary::p95, false, [](const MinuteRow& m) { return m.far_leg().p95; }},
    {"isp_p50_ms", Summary::p50, true, [](const MinuteRow& m) { return isp_leg(m).p50; }},
    {"isp_p95_ms", Summary::p95, true, [](const MinuteRow& m) { return isp_leg(m).p95; }},
    {"beyond_isp_p50_ms", Summary::p50, true, [](const MinuteRow& m) { return beyond_leg(m).p50; }},
    {"beyond_isp_p95_ms", Summary::p95, true, [](const MinuteRow& m) { return beyond_leg(m).p95; }},
    {"internet_p50_ms", Summary::p50, false, [](const MinuteRow& m) { return m.internet.p50; }},
    {"internet_p95_ms", Summary::p95, false, [](const MinuteRow& m) { return m.internet.p95; }},
    {"internet_loss_pct", Summary::loss, false, [](const MinuteRow& m) { return m.internet.loss; }},
    {"internet_jitter_ms", Summary::jitter, false, [](const MinuteRow& m) { return m.internet.jitter; }},
};

// This computer's own rate over the minutes whose traffic record spans some time, Mbps.
std::pair<std::optional<double>, std::optional<double>> own_rates(std::span<const MinuteRow* const> minutes) {
  std::vector<double> spans, rx, tx;
  for (const MinuteRow* m : minutes) {
    // Minutes without a traffic record, or with a span that is not above zero, add neither bytes
    // nor time.
    if (!m->traffic || !(m->traffic->span_s > 0.0)) continue;
    spans.push_back(m->traffic->span_s);
    rx.push_back(static_cast<double>(m->traffic->rx_bytes));
    tx.push_back(static_cast<double>(m->traffic->tx_bytes));
  }
  // Returning early also keeps the division below from dividing by zero.
  if (spans.empty()) return {};
  const double span = round::fsum(spans);
  // Total bits over total recorded time, so longer spans weigh more. 45,000,000 bytes over spans
  // of 60 s and 30 s give 4.0 Mbps.
  const auto rate = [&](const std::vector<double>& bytes) {
    return round::round_half_even(1, 8.0 * round::fsum(bytes) / span / 1'000'000.0);
  };
  return {rate(rx), rate(tx)};
}

// The id with the most of the bucket's minutes; between equal counts the one first in byte order.
std::optional<std::string> main_network(std::span<const MinuteRow* const> minutes, const KnownNetworks& known) {
  std::map<std::string_view, std::size_t> counts;
  for (const MinuteRow* m : minutes) {
    if (!m->network) continue;
    const auto found = known.find(m->network->fingerprint);
    // Counted by id and not by fingerprint, so fingerprints that share an id add up. Minutes with
    // no network or an unknown one have no vote.
    if (found != known.end()) ++counts[found->second.id];
  }
  std::optional<std::string> best;
  std::size_t most = 0;
  for (const auto& [id, count] : counts) {  // ascending ids: a later id wins only with more
    if (count > most) {
      most = count;
      best = std::string(id);
    }
  }
  return best;
}

// Builds one row: the figure columns in table order, then the computer's own down and up rates. A
// column without readings still takes its place as an empty value, because cells are told apart
// only by position.
HistoryRow row_of(std::span<const MinuteRow* const> minutes, std::string start, bool with_edge,
                  const KnownNetworks& known) {
  HistoryRow row;
  row.start = std::move(start);
  row.minutes = minutes.size();
  std::vector<double> values;
  for (const Column& c : figure_columns) {
    if (c.edge && !with_edge) continue;
    values.clear();
    for (const MinuteRow* m : minutes) {
      // Has to come before `c.of`, which dereferences the edge reading for these columns.
      if (c.edge && !m->edge) continue;
      const std::optional<double> v = c.of(*m);
      // One infinite or NaN reading would spoil the whole bucket's mean, so such values are
      // dropped.
      if (v && std::isfinite(*v)) values.push_back(*v);
    }
    row.figures.push_back(values.empty() ? std::nullopt : std::optional<double>(summarise(c.how, values)));
  }
  const auto [down, up] = own_rates(minutes);
  row.figures.push_back(down);
  row.figures.push_back(up);
  row.network = main_network(minutes, known);
  return row;
}

// The counts overlap: a minute through a VPN with an outage adds to both, so they need not sum to
// the measured minutes. A minute with several refused router probes still counts once.
void count_coverage(HistoryCoverage& c, const MinuteRow& m) {
  if (m.vpn) ++c.through_vpn_minutes;
  if (m.network && m.network->kind == wire::NetworkKind::tether) ++c.through_hotspot_minutes;
  if (m.captive) ++c.sign_in_page_minutes;
  if (std::ranges::any_of(m.blocked, [](const wire::BlockedProbe& b) { return b.leg == wire::BlockedLeg::local; })) {
    ++c.router_probe_refused_minutes;
  }
  if (m.outage) ++c.outage_minutes;
}

// Halves round up, so 2.5 gives 3. Zero, negative and NaN input gives 0, and a value beyond 64
// bits gives the maximum.
std::int64_t whole_seconds_away_from_zero(double x) {
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

// Works out the stretches of the period in which nothing was measured. `times` may include minutes
// just outside the period, as the caller reads a little past both ends.
void gaps_of(HistoryCoverage& c, std::span<const std::int64_t> times, std::int64_t from, std::int64_t to,
             const ToolContext& context) {
  const std::vector<store::Interval> gaps =
      store::unwatched_of(times, static_cast<double>(to - from), static_cast<double>(to));
  // Sums every gap, including those the list below leaves out.
  double total = 0.0;
  for (const store::Interval& g : gaps) total += g.end - g.start;
  if (total > 0.0) c.not_measured = reportfile::fmt_duration(whole_seconds_away_from_zero(total));
  // Gaps run oldest first, so skipping from the front keeps the newest 20. With 23 gaps, 3 are
  // skipped.
  const std::size_t skipped = gaps.size() > gaps_listed ? gaps.size() - gaps_listed : 0;
  for (std::size_t i = skipped; i < gaps.size(); ++i) {
    const store::Interval& g = gaps[i];
    c.gaps.push_back(HistoryGap{time_text(context, static_cast<std::int64_t>(g.start)),
                                time_text(context, static_cast<std::int64_t>(g.end)),
                                reportfile::fmt_duration(whole_seconds_away_from_zero(g.end - g.start))});
  }
  if (skipped > 0) c.gaps_left_out = fmt::format("{} older stretches with nothing measured are left out.", skipped);
}

}  // namespace

// A row is written as a bare array without names, so this order must match `answer.columns` in
// `history`: start, minutes, figures, network.
void HistoryRow::write_json(json::Writer& w) const {
  w.begin_array().string(start).unsigned_integer(minutes);
  for (const std::optional<double>& f : figures) w.put(f);
  w.put(network).end_array();
}

// Rows run oldest first, and the front is erased so that the newest `kept` stay: of 40 rows with
// 30 kept, the first 10 go. The `min` keeps the erase from reaching back before the beginning.
std::optional<std::string> render_history(const HistoryAnswer& a, std::size_t kept,
                                          const std::optional<std::string>& left_out) {
  HistoryAnswer shown = a;
  shown.rows.erase(shown.rows.begin(), shown.rows.end() - static_cast<std::ptrdiff_t>(std::min(kept, a.rows.size())));
  shown.left_out = left_out;
  return json::to_string(shown);
}

ToolResult history(const ToolContext& context, const json::Value& arguments) {
  auto period = parse_period(arguments, context, day_seconds);
  if (!period) return std::unexpected(period.error());
  const std::int64_t from = period->from;
  const std::int64_t to = period->to;
  const std::int64_t len = to - from;

  HistoryAnswer answer;
  answer.notes = std::move(period->notes);
  const BucketSize* bucket = &automatic_bucket(len);
  auto asked = arg_text(arguments, "bucket");
  if (!asked) return std::unexpected(asked.error());
  if (*asked) {
    // The asked text is compared by its length in seconds, not by its spelling. Text that can't be
    // parsed and a length not in the table get the same error.
    auto span = clock::parse_span(**asked);
    bucket = span ? bucket_of_seconds(*span) : nullptr;
    if (bucket == nullptr) return std::unexpected(fmt::format("`bucket` must be one of {}.", bucket_names()));
  }
  // Applies to an automatic bucket as well as an asked one. The first size in table order that
  // fits is taken, and the last one stands in when none does.
  if (rows_needed(len, bucket->seconds) > history_row_cap) {
    const BucketSize* fitting = &bucket_sizes[std::size(bucket_sizes) - 1];
    for (const BucketSize& b : bucket_sizes) {
      if (rows_needed(len, b.seconds) <= history_row_cap) {
        fitting = &b;
        break;
      }
    }
    answer.notes.push_back(fmt::format("{} buckets would be more than {} rows, so they are {}.", bucket->name,
                                       history_row_cap, fitting->name));
    bucket = fitting;
  }

  auto opened = open_history(context.state_dir);
  if (!opened) return std::unexpected(opened.error());
  store::Store* store = *opened ? &**opened : nullptr;

  std::vector<MinuteRow> read;
  if (store != nullptr) {
    // Reads a little beyond the period at both ends. The extra rows only feed `times` for the gap
    // search and are cut from `measured` below.
    auto rows = store->minutes_between(clock::add_saturating(from, -60), clock::add_saturating(to, 1));
    if (!rows) return std::unexpected(history_read_failed(rows.error()));
    read = std::move(*rows);
  }
  std::vector<std::int64_t> times;
  times.reserve(read.size());
  for (const MinuteRow& m : read) times.push_back(m.ts);
  // Both searches need `read` sorted by time. They select from `from` up to but not including
  // `to`, so a minute starting exactly at `to` is left out.
  const auto first = std::ranges::lower_bound(read, from, {}, &MinuteRow::ts);
  const auto last = std::ranges::lower_bound(read, to, {}, &MinuteRow::ts);
  const std::span<const MinuteRow> measured(first, last);

  HistoryCoverage& coverage = answer.coverage;
  coverage.window_minutes = len / 60;
  coverage.measured_minutes = measured.size();
  gaps_of(coverage, times, from, to, context);
  // Settled over all measured minutes before any row is built. One minute with an edge reading
  // gives every row the edge cells, empty where a bucket has none.
  bool with_edge = false;
  for (const MinuteRow& m : measured) {
    count_coverage(coverage, m);
    with_edge = with_edge || m.edge.has_value();
  }

  const std::optional<std::string> current = newest_network(store);
  auto known = known_networks(store);
  if (!known) return std::unexpected(known.error());
  const reportfile::Window window{from, to, 0};
  for (const reportfile::NetworkEntry& e : reportfile::networks_of(measured, {}, window)) {
    answer.networks.push_back(network_answer_of_entry(e, *known, current, context));
  }

  // Buckets begin on the local clock: the minute's local time rounded down to the bucket.
  const std::int64_t size = bucket->seconds;
  std::vector<const MinuteRow*> in_bucket;
  std::optional<std::int64_t> open_start;
  // Does nothing while no bucket is open, as on the first minute. The start shown is never earlier
  // than the period: from 10:20 in hour buckets, the first row starts at 10:20. The caller sets
  // the next `open_start`.
  const auto close_bucket = [&] {
    if (!open_start) return;
    answer.rows.push_back(row_of(in_bucket, time_text(context, std::max(*open_start, from)), with_edge, *known));
    in_bucket.clear();
  };
  for (const MinuteRow& m : measured) {
    const std::int64_t local = m.ts + context.tz_offset_s;
    // The double modulo keeps the remainder from going negative. With an offset of 19800 s and
    // hour buckets, minute 7200 is 27000 local with remainder 1800, so its bucket starts at 5400,
    // which is 07:00 local.
    const std::int64_t start = m.ts - (((local % size) + size) % size);
    // A new start closes the bucket before it, which works because minutes come in time order. A
    // bucket with no measured minute gets no row.
    if (open_start != start) {
      close_bucket();
      open_start = start;
    }
    in_bucket.push_back(&m);
  }
  // The last bucket has no later minute to close it.
  close_bucket();
  if (measured.empty()) answer.notes.emplace_back("Nothing was measured in this period.");

  answer.from = time_text(context, from);
  answer.to = time_text(context, to);
  answer.bucket = std::string(bucket->name);
  answer.columns = {"start", "minutes"};
  // The same edge condition as in `row_of`; if they differed, names and cells would no longer line
  // up.
  for (const Column& c : figure_columns) {
    if (!c.edge || with_edge) answer.columns.push_back(c.name);
  }
  answer.columns.insert(answer.columns.end(), {"own_down_mbps", "own_up_mbps", "network"});

  return fit_answer(answer.rows.size(), "rows", context.answer_cap,
                    [&](std::size_t kept, const std::optional<std::string>& note) {
                      return render_history(answer, kept, note);
                    });
}

}  // namespace tolvaran::mcp::tools
