/*
 * Condenses one minute of probe samples and machine readings into a single row. `MinuteRow::build`
 * owns its inputs: it first works out the statistics, lags and load tag, then moves the remaining
 * readings into the row. The finished row can then give its far leg and its part in the loss
 * count, and be written as JSON and read back.
 */
#include "tolvaran/core/record/minute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvaran/model/load.hpp"
#include "tolvaran/model/merged.hpp"

namespace tolvaran::minute {

// Figures for all samples together, and again for each phase from that phase's own samples.
ObservedStats ObservedSamples::stats() const {
  ObservedStats o;
  o.stats = Series::stats(samples);
  for (const auto& [name, phase_samples] : phases) o.phases.insert_or_assign(name, Series::stats(phase_samples));
  return o;
}

// When two entries share a key, the later one replaces the earlier.
std::map<std::string, ObservedStats> observed_map(std::span<const ObservedSamples> observed) {
  std::map<std::string, ObservedStats> out;
  for (const ObservedSamples& o : observed) out.insert_or_assign(o.key, o.stats());
  return out;
}

// ---- load tag and minute start ----

load::Tag load_tag(std::span<const Sample> samples) {
  const std::size_t n = samples.size();
  const auto k = static_cast<std::size_t>(std::ranges::count_if(samples, [](const Sample& s) { return s.loaded; }));
  // Ten loaded samples, or all of them when there are fewer than ten, lift a minute out of idle.
  // Of 60 samples, 9 loaded is idle, 10 is mixed and 60 is loaded; of 4, 3 loaded is still idle.
  if (n == 0 || k < std::min<std::size_t>(n, 10)) return load::Tag::idle;
  if (k == n) return load::Tag::loaded;
  return load::Tag::mixed;
}

// Converting a double outside the integer's range is undefined, so NaN becomes 0 and values too
// large or too small are held at the ends first.
std::int64_t minute_start(double wall) {
  std::int64_t s = 0;
  if (std::isnan(wall)) {
    s = 0;
  } else if (wall >= 9223372036854775808.0) {
    s = std::numeric_limits<std::int64_t>::max();
  } else if (wall < -9223372036854775808.0) {
    s = std::numeric_limits<std::int64_t>::min();
  } else {
    s = static_cast<std::int64_t>(wall);  // toward zero
  }
  // Floor to a multiple of 60, also below zero, without overflowing at the ends of the range.
  std::int64_t rem = s % 60;
  // Makes the remainder 0 to 59, so times before zero round down too: 125 gives 120, and -1 has
  // remainder 59 and gives -60.
  if (rem < 0) rem += 60;
  // Rounding down here would pass the smallest integer, so this last stretch rounds toward zero
  // instead.
  if (s < std::numeric_limits<std::int64_t>::min() + rem) return s - (s % 60);
  return s - rem;
}

// ---- building a row ----

namespace {

// Pair samples the paired probe needs in a minute before its leg has more than a count.
constexpr std::uint64_t min_pair_samples = 10;

bool in_a_window(const Sample& s, std::span<const CheckWindow> windows) {
  // Both ends of a window belong to it.
  return std::ranges::any_of(windows, [&](const CheckWindow& w) { return w.start <= s.at && s.at <= w.end; });
}

// A summary that its own reader accepts back: the span and the four means are written without
// null, so each must be a finite number.
bool readable(const MinuteTraffic& t) {
  return std::isfinite(t.span_s) && std::isfinite(t.rx_mean_bps) && std::isfinite(t.tx_mean_bps) &&
         std::isfinite(t.rx_mean_pps) && std::isfinite(t.tx_mean_pps);
}

}  // namespace

MinuteRow MinuteRow::build(MinuteInputs in) {
  MinuteRow row;
  row.local = Series::stats(in.local_samples);
  row.internet = merged::merged_stats(in.internet_samples);
  // Edge probes that sent nothing still give an edge, with a count of 0.
  if (!in.edge_samples.empty()) row.edge = merged::merged_stats(in.edge_samples);

  const Stats icmp = Series::stats(in.icmp_samples);
  // With no ICMP samples the lag stays unset, so it cannot be mistaken for a measured value.
  if (icmp.count != 0) row.lag_icmp = score::lag_ms(icmp);

  const load::Bufferbloat bloat = load::bufferbloat(in.load_samples);
  row.lag_idle = bloat.lag_idle;
  row.lag_loaded = bloat.lag_loaded;
  const load::Drain& drain = bloat.drain;
  // The source is an index into the instruments, so this must run before they are moved into the
  // row below. An index beyond the list leaves the drain fields unset.
  if (drain.source && *drain.source < in.instruments.size()) {
    row.drain_source = in.instruments[*drain.source];
    row.drain_ms = drain.ms;
    // Written only beside a drain time, and false when the drain does not say.
    if (drain.ms) row.drain_settled = drain.settled.value_or(false);
    if (drain.unresolved) row.drain_unresolved = true;
  }

  std::vector<Sample> internet;
  for (const auto& list : in.internet_samples) internet.insert(internet.end(), list.begin(), list.end());
  const bool during_check =
      std::ranges::any_of(internet, [&](const Sample& s) { return in_a_window(s, in.check_windows); });
  // A single internet sample inside a check window tags the whole minute as check, whatever its
  // samples say about load.
  row.load = during_check ? load::Tag::check : load_tag(internet);

  row.ts = minute_start(in.now);

  if (in.pairs) {
    // Without pairs both the leg and the counts stay unset, and `far_leg` falls back to an
    // estimate.
    row.wan = score::paired_leg(*in.pairs, min_pair_samples);
    row.pairs = PairCounts::of(*in.pairs, in.lost_pairs ? std::span<const Sample>(*in.lost_pairs)
                                                        : std::span<const Sample>());
  }

  row.observed = observed_map(in.observed);

  row.instruments = std::move(in.instruments);
  row.rx_bps = in.rx_bps;
  row.tx_bps = in.tx_bps;
  row.rx_pps = in.rx_pps;
  row.tx_pps = in.tx_pps;
  if (in.traffic && readable(*in.traffic)) row.traffic = std::move(in.traffic);
  row.link = std::move(in.link);
  row.network = std::move(in.network);
  row.metered = in.metered;
  row.tz_offset_s = in.tz_offset_s;
  row.vpn = std::move(in.vpn);
  // Keeps the first entries up to the limit and drops the rest.
  if (in.blocked.size() > max_blocked) in.blocked.resize(max_blocked);
  row.blocked = std::move(in.blocked);
  row.captive = in.captive;
  if (in.outage) row.outage = OpenOutageLeg(*in.outage);
  return row;
}

// Prefers the leg measured by paired samples; otherwise derives one from the internet and local
// figures.
Stats MinuteRow::far_leg() const {
  if (wan) return *wan;
  return score::wan_from(internet, local);
}

// The network is set only when the row has one, and the pair counts may be absent as well.
score::LossMinute MinuteRow::loss_minute() const {
  score::LossMinute m;
  m.ts = ts;
  if (network) m.network = network->fingerprint;
  m.pairs = pairs;
  return m;
}

json::Result<ObservedStats> ObservedStats::from_json(const json::Value& v) { return json::read_record<ObservedStats>(v); }
json::Result<MinuteTraffic> MinuteTraffic::from_json(const json::Value& v) { return json::read_record<MinuteTraffic>(v); }
std::string MinuteRow::to_json() const { return json::to_string(*this); }
json::Result<MinuteRow> MinuteRow::read(std::string_view text) { return json::read<MinuteRow>(text); }
json::Result<MinuteRow> MinuteRow::from_json(const json::Value& v) { return json::read_record<MinuteRow>(v); }

}  // namespace tolvaran::minute
