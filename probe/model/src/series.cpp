#include "tolvaran/model/series.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "tolvaran/model/round.hpp"

namespace tolvaran::series {

// ---- Series ----

void Series::add(const Sample& sample) {
  // Scan from the newest end: in-order samples are appended after one comparison, and a sample
  // with the same time as others goes after them.
  auto place = samples_.end();
  while (place != samples_.begin() && std::prev(place)->at > sample.at) --place;
  samples_.insert(place, sample);

  const double cutoff = sample.at - window_s_;
  while (!samples_.empty() && samples_.front().at < cutoff) samples_.pop_front();
}

std::vector<Sample> Series::since(double window_s, double now) const {
  const double from = now - window_s;
  const double to = now + 1.0;
  // Samples are kept in time order: the window is one run, found by bisection at both ends and
  // copied with a single allocation.
  const auto first = std::partition_point(samples_.begin(), samples_.end(), [&](const Sample& s) { return s.at < from; });
  const auto last = std::partition_point(first, samples_.end(), [&](const Sample& s) { return s.at <= to; });
  return std::vector<Sample>(first, last);
}

bool Series::replied_after(double t) const {
  for (auto it = samples_.rbegin(); it != samples_.rend() && it->at > t; ++it) {
    if (it->rtt.has_value()) return true;
  }
  return false;
}

Stats Series::stats(std::span<const Sample> samples) {
  Stats s;
  const std::size_t n = samples.size();
  if (n == 0) return s;

  std::vector<double> replies;
  replies.reserve(n);
  for (const Sample& sample : samples) {
    if (sample.rtt) replies.push_back(*sample.rtt);
  }
  const std::size_t r = replies.size();
  s.count = n;
  s.loss = static_cast<double>(n - r) / static_cast<double>(n);
  if (r == 0) return s;

  std::vector<double> sorted = replies;
  std::stable_sort(sorted.begin(), sorted.end());
  s.p50 = round_half_even(2, median(sorted));
  s.p75 = round_half_even(2, nearest_rank(sorted, 0.75));
  s.p95 = round_half_even(2, nearest_rank(sorted, 0.95));
  s.max = round_half_even(2, sorted.back());

  // Consecutive replies in time order; losses between two replies do not break the pair.
  if (r == 1) {
    s.jitter = 0.0;
  } else {
    std::vector<double> differences;
    differences.reserve(r - 1);
    for (std::size_t i = 1; i < r; ++i) differences.push_back(std::fabs(replies[i] - replies[i - 1]));
    s.jitter = round_half_even(2, fsum(differences) / static_cast<double>(r - 1));
  }
  s.last = round_half_even(2, replies.back());
  return s;
}

double nearest_rank(std::span<const double> sorted, double q) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double i = round_half_even(0, q * static_cast<double>(n - 1));
  // Saturating conversion (NaN gives 0), then clamped to the list.
  std::int64_t index = 0;
  if (std::isnan(i)) index = 0;
  else if (i >= 0x1p63) index = std::numeric_limits<std::int64_t>::max();
  else if (i < -0x1p63) index = std::numeric_limits<std::int64_t>::min();
  else index = static_cast<std::int64_t>(i);
  index = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(n - 1));
  return sorted[static_cast<std::size_t>(index)];
}

// ---- JSON ----

namespace {

// "count" is read leniently: whatever cannot be a count reads as 0, never as an error.
std::uint64_t lenient_count(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_integer()) {
    if (v->is_big()) return v->as_u64();
    const std::int64_t i = v->as_i64();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  if (v->is_float()) {
    const double f = std::trunc(v->as_f64());
    if (!(f > 0.0)) return 0;  // negative, zero, NaN
    if (f >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
  }
  return 0;
}

}  // namespace

void Stats::write_fields(json::Writer& w) const {
  w.field("count", count);
  w.field("loss", loss);
  w.field("p50", p50);
  w.field("p75", p75);
  w.field("p95", p95);
  w.field("jitter", jitter);
  w.field("last", last);
  w.field("max", max);
}

void Stats::write_json(json::Writer& w) const {
  w.begin_object();
  write_fields(w);
  w.end_object();
}

Stats Stats::read_fields(json::ObjectReader& r) {
  Stats s;
  s.count = lenient_count(r.get("count"));
  r.optional("loss", s.loss);
  r.optional("p50", s.p50);
  r.optional("p75", s.p75);
  r.optional("p95", s.p95);
  r.optional("jitter", s.jitter);
  r.optional("last", s.last);
  r.optional("max", s.max);
  return s;
}

json::Result<Stats> Stats::from_json(const json::Value& v) {
  json::ObjectReader r(v, "struct Stats");
  Stats s = read_fields(r);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return s;
}

void write_stats_map(json::Writer& w, const StatsMap& map) {
  w.begin_object();
  for (const auto& [name, stats] : map) w.field(name, stats);
  w.end_object();
}

}  // namespace tolvaran::series
