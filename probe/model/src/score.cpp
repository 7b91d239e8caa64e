/*
 * Turns latency statistics, loss counts and speed checks into the figures, scores and words that
 * describe a connection. lag_ms condenses one Stats into a single number, which lag_parts splits
 * and lag_band repeats per percentile. interp maps lag and transfer rates onto scores, and index
 * weighs up to three scores into one. Input that is absent or too thin to judge leaves an optional
 * or a field empty, so callers can tell unknown from zero.
 */
#include "tolvaran/model/score.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "tolvaran/model/builtin.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::score {

using utf8::fill;

namespace {

// max(x, 0) that gives 0 for NaN, as every "max" of the figures does.
double floor0(double x) { return std::fmax(x, 0.0); }

// A whole number as a signed 64-bit value: NaN gives 0, values beyond the range its ends.
std::int64_t saturating_i64(double x) {
  // The tests must come before the cast: converting NaN or an out-of-range double to an integer is
  // undefined. 2^63 is one too many, hence >=, while -2^63 still fits.
  if (std::isnan(x)) return 0;
  if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (x < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace

// ---- PairCounts ----

std::optional<PairCounts> PairCounts::of(std::span<const Sample> answered, std::span<const Sample> router_lost) {
  if (answered.empty() && router_lost.empty()) return std::nullopt;
  PairCounts p;
  p.count = answered.size() + router_lost.size();
  p.router_lost = router_lost.size();
  auto no_anchor = [](const Sample& s) { return !s.rtt.has_value(); };
  // Samples from both lists count here, so one round can be lost at the router and the anchor
  // alike. With 58 answered, one without rtt, and 2 router-lost, one without rtt, count is 60 and
  // both losses are 2.
  p.anchor_lost = static_cast<std::uint64_t>(std::ranges::count_if(answered, no_anchor) +
                                             std::ranges::count_if(router_lost, no_anchor));
  return p;
}

// ---- lag ----

std::optional<double> lag_ms(const Stats& s) {
  if (s.count == 0) return std::nullopt;
  const double loss = s.loss.value_or(0.0);
  if (!s.p75) {
    // Total loss leaves no percentile to build on and gets a fixed 1500 ms; partial loss without a
    // percentile stays unknown.
    if (loss >= 1.0) return 1500.0;
    return std::nullopt;
  }
  const double p = *s.p75;
  const double j = s.jitter.value_or(0.0);
  // One 64-bit operation at a time, in this order: every caller must get the same bits.
  double a = 1.5 * j;
  a = a + p;
  // Loss is charged at five times the larger of 3 × p75 and 200 ms. With p75 40, jitter 10 and
  // loss 0.02, a is 55, m goes from 120 to 200 to 1000, and r is 20 + 55 = 75.
  double m = floor0(p) * 3.0;
  m = std::fmax(m, 200.0);
  m = m * 5.0;
  double r = loss * m;
  r = r + a;
  return round_half_even(1, r);
}

// Splits the lag into shares. The base is what the rounded jitter and loss shares leave of the
// rounded lag, so the three add up to it: 75 less 15 and 20 gives 40. Requiring p75 shuts out the
// fixed 1500 ms, which has no shares.
std::optional<LagParts> lag_parts(const Stats& s) {
  if (!s.p75) return std::nullopt;
  const auto lag = lag_ms(s);
  if (!lag) return std::nullopt;
  const double j = s.jitter.value_or(0.0);
  const double loss = s.loss.value_or(0.0);
  const double p = *s.p75;
  LagParts out;
  out.lag_ms = *lag;
  out.jitter_ms = j;
  out.loss = loss;
  out.jitter_part_ms = round_half_even(1, 1.5 * j);
  out.loss_part_ms = round_half_even(1, (std::fmax(floor0(p) * 3.0, 200.0) * 5.0) * loss);
  out.base_ms = round_half_even(1, (out.lag_ms - out.jitter_part_ms) - out.loss_part_ms);
  return out;
}

// Recomputes the lag with p50, p75 and p95 in turn placed in the p75 field, under the same jitter
// and loss. Each result is raised to the previous one if lower, so the band stays in order; a
// missing percentile just leaves its field empty.
LagBand lag_band(const Stats& s) {
  LagBand out;
  std::optional<double> previous;
  auto one = [&](std::optional<double>& band, const std::optional<double>& percentile) {
    if (!percentile) return;
    Stats at = s;
    at.p75 = percentile;
    auto v = lag_ms(at);
    if (!v) return;
    if (previous) v = std::fmax(*v, *previous);
    band = v;
    previous = v;
  };
  one(out.best, s.p50);
  one(out.typical, s.p75);
  one(out.worst, s.p95);
  return out;
}

// ---- local loss ----

std::optional<LocalLoss> local_loss(std::span<const LossMinute> minutes, std::optional<std::string_view> network,
                                    double now) {
  std::uint64_t rounds = 0;
  std::uint64_t router_lost = 0;
  std::uint64_t anchor_lost = 0;
  std::uint64_t counted = 0;
  for (const LossMinute& m : minutes) {
    const double age = now - static_cast<double>(m.ts);
    // The negated form drops a NaN age too, along with minutes stamped after now.
    if (!(age >= 0.0 && age < 660.0)) continue;
    if (m.network.has_value() != network.has_value()) continue;
    if (m.network && *m.network != *network) continue;
    // A minute in which no router echo answered is an outage, not loss.
    if (!m.pairs || m.pairs->count == 0 || m.pairs->router_lost >= m.pairs->count) continue;
    rounds += m.pairs->count;
    router_lost += m.pairs->router_lost;
    anchor_lost += std::min(m.pairs->anchor_lost, m.pairs->count);
    ++counted;
  }
  // Each counted minute had more rounds than router losses, so rounds is above zero in the
  // divisions below.
  if (counted < 8) return std::nullopt;
  const double router = static_cast<double>(router_lost) / static_cast<double>(rounds);
  const double anchor = static_cast<double>(anchor_lost) / static_cast<double>(rounds);
  // Taking the smaller rate keeps losses seen on one target alone from raising the figure: 12 and
  // 6 lost of 600 give 0.02 and 0.01, so the loss is 0.01. The band uses the unrounded rate, so
  // 0.00496 is ok although it shows as 0.005.
  const double loss = std::min(router, anchor);
  LocalLoss out;
  out.band = loss < 0.005 ? LossBand::ok : loss < 0.03 ? LossBand::warn : LossBand::bad;
  out.loss = round_half_even(4, loss);
  out.minutes = counted;
  out.router = round_half_even(4, router);
  out.anchor = round_half_even(4, anchor);
  return out;
}

// ---- paired probe ----

Stats paired_leg(std::span<const Sample> samples, std::uint64_t minimum) {
  // Fills the result in stages: below the minimum of samples it holds just the count; with too few
  // replies, or a median under -1 ms, the loss is added; past both tests come the latency figures,
  // with small negatives floored to 0.
  const Stats s = Series::stats(samples);
  const auto replies =
      static_cast<std::uint64_t>(std::ranges::count_if(samples, [](const Sample& x) { return x.rtt.has_value(); }));
  Stats out;
  out.count = s.count;
  if (s.count < minimum) return out;
  out.loss = s.loss;
  if (replies < minimum || !s.p50 || *s.p50 < -1.0) return out;
  // The running value never goes down, so the percentiles stay in order after the flooring.
  double m = floor0(*s.p50);
  out.p50 = round_half_even(2, m);
  if (s.p75) {
    m = std::fmax(m, floor0(*s.p75));
    out.p75 = round_half_even(2, m);
  }
  if (s.p95) {
    m = std::fmax(m, floor0(*s.p95));
    out.p95 = round_half_even(2, m);
  }
  if (s.max) out.max = round_half_even(2, std::fmax(m, floor0(*s.max)));
  if (s.last) out.last = round_half_even(2, floor0(*s.last));
  out.jitter = s.jitter;
  return out;
}

// Gives the median floored at 0. The empty test matters when minimum is 0, and the negated
// comparison turns away a NaN median as well as one below -1.
std::optional<double> paired_point_ms(std::span<const double> values, std::size_t minimum) {
  if (values.size() < minimum || values.empty()) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  std::ranges::sort(sorted, [](double a, double b) { return std::strong_order(a, b) < 0; });
  const double m = median(sorted);
  if (!(m >= -1.0)) return std::nullopt;
  return round_half_even(2, floor0(m));
}

// Subtracts the local leg from the total. A latency field stays empty if either side lacks it or
// local exceeds total by more than 1 ms; a smaller excess counts as 0.
Stats wan_from(const Stats& total, const Stats& local) {
  Stats out;
  out.count = total.count;
  // Percentiles and max share one running value, so they never decrease.
  double f = 0.0;
  auto running = [&](std::optional<double> Stats::*field) {
    const auto& t = total.*field;
    const auto& l = local.*field;
    if (!t || !l || !(*l <= *t + 1.0)) return;
    // Differences need not rise with the percentiles: totals 30 and 32 with locals 4 and 8 give 26
    // and 24, and the second is lifted to 26.
    f = std::fmax(f, floor0(*t - *l));
    out.*field = round_half_even(2, f);
  };
  running(&Stats::p50);
  running(&Stats::p75);
  running(&Stats::p95);
  running(&Stats::max);
  if (total.last && local.last && *local.last <= *total.last + 1.0) {
    out.last = round_half_even(2, floor0(*total.last - *local.last));
  }
  if (total.jitter && local.jitter) out.jitter = round_half_even(2, floor0(*total.jitter - *local.jitter));
  // When the local leg loses everything, nothing can be said about loss beyond it, so the field
  // stays empty.
  if (total.loss && local.loss && *local.loss < 1.0) out.loss = floor0(*total.loss - *local.loss);
  return out;
}

// The socket figure wins when present and not negative, zero included. Otherwise the probes give
// loaded minus idle: 45 and 20 make 25, busy. The state is chosen before rounding, so 9.96 is
// clear although queue_ms shows 10.
Pressure pressure(std::optional<double> sockets, std::optional<double> loaded, std::optional<double> idle) {
  double q = 0.0;
  PressureSource source = PressureSource::sockets;
  if (sockets && *sockets >= 0.0) {
    q = *sockets;
  } else if (loaded && idle && *loaded >= *idle) {
    q = *loaded - *idle;
    source = PressureSource::probes;
  } else {
    return Pressure{};
  }
  Pressure out;
  out.state = q < 10.0 ? PressureState::clear : q < 30.0 ? PressureState::busy : PressureState::congested;
  out.queue_ms = round_half_even(1, q);
  out.source = source;
  return out;
}

// ---- drain after load ----

load::Drain drain_after_load(std::span<const Sample> samples, std::optional<double> idle_p50) {
  // Needs the samples in time order: the search from the back finds where the load ended, and just
  // the samples after that point are measured.
  const load::Drain none;
  if (!idle_p50 || !(*idle_p50 > 0.0) || samples.empty()) return none;
  const auto last_loaded = std::find_if(samples.rbegin(), samples.rend(), [](const Sample& s) { return s.loaded; });
  if (last_loaded == samples.rend() || last_loaded == samples.rbegin()) return none;
  const double end = last_loaded->at;
  const std::span<const Sample> after(last_loaded.base(), samples.end());
  const double threshold = *idle_p50 * 1.25;

  bool high_seen = false;
  const Sample* last_reply = nullptr;
  for (const Sample& s : after) {
    if (!s.rtt) continue;
    last_reply = &s;
    if (*s.rtt > threshold) {
      high_seen = true;
      continue;
    }
    // The first reply at or below the threshold decides. With idle 20 the threshold is 25; load
    // ending at second 100, then replies of 40 at 101 and 24 at 103, give 3000 ms.
    const double delta = s.at - end;
    if (delta > 30.0) return none;
    load::Drain d;
    // With no high reply before this one, any drain ended before the first reply, so its length is
    // unknown.
    if (!high_seen) {
      d.unresolved = true;
      return d;
    }
    d.ms = std::ceil(1000.0 * std::fmax(delta, 0.0));
    d.settled = true;
    return d;
  }
  // Still draining: every reply after the load was high.
  if (last_reply == nullptr) return none;
  if (last_reply->at - end > 30.0) return none;
  // Measures from the first sample after the load, lost or not, to the last reply. That is how
  // long the drain has been watched so far, hence rounded down; a single sample spans 0 and gives
  // nothing.
  const double span = last_reply->at - after.front().at;
  if (!(span > 0.0) || span > 30.0) return none;
  load::Drain d;
  d.ms = std::floor(1000.0 * span);
  d.settled = false;
  return d;
}

// ---- the quality index ----

std::optional<std::int64_t> index(std::optional<double> a, std::optional<double> b, std::optional<double> c) {
  // The weakest part weighs 0.92 and the mean of the others the rest: 60, 80 and 100 give 55.2 +
  // 7.2 = 62.4, so 62. A single part is just rounded.
  std::vector<double> parts;
  for (const auto& p : {a, b, c}) {
    if (p) parts.push_back(*p);
  }
  if (parts.empty()) return std::nullopt;
  // The first of the smallest.
  auto worst = parts.begin();
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    if (*it < *worst) worst = it;
  }
  const double w0 = *worst;
  // Erasing invalidates worst, which is why its value was copied to w0 first. Other parts equal to
  // it stay in the mean.
  parts.erase(worst);
  double r = w0;
  if (!parts.empty()) {
    double sum = -0.0;
    for (double p : parts) sum += p;
    const double mean = sum / static_cast<double>(parts.size());
    // 1 − 0.92 in 64-bit arithmetic is 0.07999999999999996, not 0.08; the index is defined on it.
    constexpr double rest = 1.0 - 0.92;
    r = 0.92 * w0 + rest * mean;
  }
  return saturating_i64(round_half_even(0, r));
}

// Lower bounds are inclusive: 80 is good, 79.9 okay. NaN fails each comparison and ends as poor,
// unlike a missing score.
Band band_of(std::optional<double> score) {
  if (!score) return Band::unknown;
  const double s = *score;
  if (s >= 90.0) return Band::excellent;
  if (s >= 80.0) return Band::good;
  if (s >= 70.0) return Band::okay;
  if (s >= 50.0) return Band::fair;
  return Band::poor;
}

std::string_view band(std::optional<double> score) { return band_words.word(band_of(score)); }

// A state word that is not known still counts as scored; just a known outage stops it.
bool scored_now(const OpenStateWord& state) { return !state.known() || !is_outage(*state.known()); }

// Needs a non-empty table with x ascending. Outside it the end values hold, and NaN gives the last
// y. Between points (100, 90) and (200, 70), x = 150 gives t = 0.5 and 0.5 × -20 + 90 = 80.
double interp(std::span<const Point> table, double x) {
  const Point& first = table.front();
  const Point& last = table.back();
  if (std::isnan(x)) return last.y;
  if (x <= first.x) return first.y;
  if (x >= last.x) return last.y;
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (table[i].x >= x) {
      const Point& lo = table[i - 1];
      const Point& hi = table[i];
      const double dx = hi.x - lo.x;
      const double t = dx == 0.0 ? 0.0 : (x - lo.x) / dx;
      return t * (hi.y - lo.y) + lo.y;
    }
  }
  return last.y;
}

double responsiveness(double lag_ms) { return round_half_even(1, interp(responsiveness_table, lag_ms)); }

// ---- speed ----

namespace {

// 0: 2.4 GHz, 1: 5 GHz, 2: 6 GHz.
int wifi_band(std::uint32_t mhz) {
  if (mhz < 4900) return 0;
  if (mhz < 5955) return 1;
  return 2;
}

// The rates are finite in practice; a total order keeps the sort well defined should one not be.
void sort_rates(std::vector<double>& v) {
  std::ranges::sort(v, [](double a, double b) { return std::strong_order(a, b) < 0; });
}

}  // namespace

// A check counts for three hours. If both frequencies are known, being in the same band settles it
// and band_changed_at is ignored; otherwise the check must not predate the change.
bool speed_check_counts(const SpeedCheck& check, double now, std::optional<double> band_changed_at,
                        std::optional<std::uint32_t> band_mhz) {
  if (!(now - 10800.0 <= check.at && check.at <= now)) return false;
  if (check.band_mhz && band_mhz) return wifi_band(*check.band_mhz) == wifi_band(*band_mhz);
  return !band_changed_at || check.at >= *band_changed_at;
}

// Ranks the downloads of the last 30 days, whatever their band. With the minimum of five the rank
// is 0.9 × 4 = 3.6, rounded to 4, which is the fastest.
std::optional<double> speed_baseline(std::span<const SpeedCheck> checks, double now) {
  std::vector<double> downs;
  for (const SpeedCheck& c : checks) {
    if (now - 2592000.0 <= c.at && c.at <= now) downs.push_back(c.down_mbps);
  }
  if (downs.size() < 5) return std::nullopt;
  sort_rates(downs);
  return nearest_rank(downs, 0.9);
}

// Uses the first three checks that count in the order given, so the caller's ordering decides
// which they are. The usual speed is filled in even when none counts.
SpeedReading speed_from_history(std::span<const SpeedCheck> checks, double now, std::optional<double> band_changed_at,
                                std::optional<std::uint32_t> band_mhz) {
  SpeedReading out;
  out.usual_down_mbps = speed_baseline(checks, now);
  std::vector<double> downs;
  std::vector<double> ups;
  for (const SpeedCheck& c : checks) {
    if (downs.size() == 3) break;
    if (!speed_check_counts(c, now, band_changed_at, band_mhz)) continue;
    downs.push_back(c.down_mbps);
    if (c.up_mbps) ups.push_back(*c.up_mbps);
  }
  if (downs.empty()) return out;
  // The lower median: of two values the smaller.
  auto lower_median = [](std::vector<double>& v) {
    sort_rates(v);
    return v[(v.size() - 1) / 2];
  };
  out.down_mbps = lower_median(downs);
  if (!ups.empty()) out.up_mbps = lower_median(ups);
  out.checks = static_cast<std::uint32_t>(downs.size());
  out.counts_for_the_index = downs.size() >= 2;
  out.score = speed(out.down_mbps, out.up_mbps, out.usual_down_mbps);
  return out;
}

// Download weighs three to one: scores of 80 and 60 give (240 + 60) / 4 = 75. A missing upload
// leaves the sum and the weights alike, so it costs no points.
std::optional<double> speed_absolute(std::optional<double> down, std::optional<double> up) {
  if (!down) return std::nullopt;
  double sum = -0.0;
  double weights = -0.0;
  sum += interp(download_table, *down) * 3.0;
  weights += 3.0;
  if (up) {
    sum += interp(upload_table, *up) * 1.0;
    weights += 1.0;
  }
  return round_half_even(1, sum / weights);
}

std::optional<double> speed(std::optional<double> down, std::optional<double> up, std::optional<double> usual) {
  if (!down) return std::nullopt;
  const double s = *speed_absolute(down, up);
  double penalty = 0.0;
  // Below 60 percent of the usual download up to 35 points are lost: 30 against 100 gives (0.6 -
  // 0.3) / 0.6 × 35 = 17.5. Testing usual first avoids a division by zero.
  if (usual && *usual > 0.0 && *down / *usual < 0.6) {
    penalty = round_half_even(1, (0.6 - *down / *usual) / 0.6 * 35.0);
  }
  return round_half_even(1, floor0(s - penalty));
}

// ---- reliability ----

std::optional<double> reliability(std::int64_t disruptions, std::optional<double> watched_s, double outage_share,
                                  double disruption_share) {
  const double window = watched_s.value_or(86400.0);
  if (window < 3600.0) return std::nullopt;
  const double o = std::fmin(floor0(outage_share), 1.0);
  const double d = std::fmin(floor0(disruption_share), 1.0);
  const double n = static_cast<double>(std::max<std::int64_t>(disruptions, 0));
  // Each disruption stands for 300 seconds. Twelve in 36000 seconds, with both shares zero, make
  // 0.1, a penalty of 5 and a score of 95. The penalty stops at 25, reached at a dropout of 0.5.
  const double dropout = std::fmin((n * 300.0 + d * window) / window, 1.0);
  const double penalty = std::fmin(dropout * 50.0, 25.0);
  return round_half_even(1, std::clamp(100.0 - o * 100.0 - penalty, 0.0, 100.0));
}

// ---- the caption of the watched window ----

namespace {

// constinit rules out dynamic initialisation, so static initialisers elsewhere find the object
// ready whatever order they run in.
constinit builtin::Table<WatchedWordsTable> watched_words_table{"watched-words.json", "spec/watched-words.json: ",
                                                                "tolvaran_model::score"};

}  // namespace

// Under an hour the caption gives dropouts and whole minutes, rounded down. Beyond that it gives
// hours, if over half an hour of the window went unwatched: 9000 seconds, 2.5 hours, show as 2.
// Otherwise there is no caption.
std::optional<std::string> watched_words(std::int64_t dropouts, double watched_s, double window_s) {
  const WatchedWords& words = watched_words_spec();
  if (watched_s < 3600.0) {
    const std::int64_t minutes = saturating_i64(std::floor(floor0(watched_s) / 60.0));
    const std::string& caption = dropouts <= 0 ? words.none : dropouts == 1 ? words.one : words.many;
    return fill(fill(caption, "{dropouts}", std::to_string(dropouts)), "{minutes}", std::to_string(minutes));
  }
  if (window_s - 1800.0 > watched_s) {
    const std::int64_t watched = saturating_i64(round_half_even(0, watched_s / 3600.0));
    const std::int64_t window = saturating_i64(round_half_even(0, window_s / 3600.0));
    return fill(fill(words.short_, "{watched}", std::to_string(watched)), "{window}", std::to_string(window));
  }
  return std::nullopt;
}

// Reads the text passed in and leaves the shared table alone.
WatchedWords read_watched_words_or_stop(std::string_view text) {
  return builtin::read_or_stop<WatchedWordsTable>(text, "spec/watched-words.json: ", "tolvaran_model::score").words;
}

const WatchedWords& watched_words_spec() { return watched_words_table.get().words; }

int watched_words_parse_count() { return watched_words_table.parse_count(); }

json::Result<PairCounts> PairCounts::from_json(const json::Value& v) { return json::read_record<PairCounts>(v); }
std::string LagBand::to_json() const { return json::to_string(*this); }
json::Result<LagBand> LagBand::from_json(const json::Value& v) { return json::read_record<LagBand>(v); }
std::string LocalLoss::to_json() const { return json::to_string(*this); }
json::Result<LocalLoss> LocalLoss::from_json(const json::Value& v) { return json::read_record<LocalLoss>(v); }
std::string Pressure::to_json() const { return json::to_string(*this); }
json::Result<Pressure> Pressure::from_json(const json::Value& v) { return json::read_record<Pressure>(v); }
json::Result<WatchedWords> WatchedWords::from_json(const json::Value& v) { return json::read_record<WatchedWords>(v); }
json::Result<WatchedWordsTable> WatchedWordsTable::read(std::string_view text) { return json::read<WatchedWordsTable>(text); }

}  // namespace tolvaran::score
