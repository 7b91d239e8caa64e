/*
 * Keeps a sliding window of timed samples and reduces any run of them to count, loss, percentiles
 * and jitter. add holds the samples in time order, and since, between and replied_after depend on
 * that order to find their range. stats separates replies from losses and hands stats_sorted the
 * replies twice, in time order and by size.
 */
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

  // The cutoff follows the sample just added, not the newest one, so a late arrival never shortens
  // the window.
  const double cutoff = sample.at - window_s_;
  while (!samples_.empty() && samples_.front().at < cutoff) samples_.pop_front();
}

std::vector<Sample> Series::since(double window_s, double now) const {
  const double from = now - window_s;
  // Samples stamped up to one second after now are still included.
  const double to = now + 1.0;
  // Samples are kept in time order: the window is one run, found by bisection at both ends and
  // copied with a single allocation.
  const auto first = std::partition_point(samples_.begin(), samples_.end(), [&](const Sample& s) { return s.at < from; });
  const auto last = std::partition_point(first, samples_.end(), [&](const Sample& s) { return s.at <= to; });
  return std::vector<Sample>(first, last);
}

// The range includes from and excludes to, so adjoining ranges never share a sample. A to before
// from gives an empty list.
std::vector<Sample> Series::between(double from, double to) const {
  const auto first = std::partition_point(samples_.begin(), samples_.end(), [&](const Sample& s) { return s.at < from; });
  const auto last = std::partition_point(first, samples_.end(), [&](const Sample& s) { return s.at < to; });
  return std::vector<Sample>(first, last);
}

bool Series::replied_after(double t) const {
  for (auto it = samples_.rbegin(); it != samples_.rend() && it->at > t; ++it) {
    if (it->rtt.has_value()) return true;
  }
  return false;
}

Stats Series::stats(std::span<const Sample> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return Stats{};

  std::vector<double> replies;
  replies.reserve(n);
  for (const Sample& sample : samples) {
    if (sample.rtt) replies.push_back(*sample.rtt);
  }
  std::vector<double> sorted = replies;
  std::stable_sort(sorted.begin(), sorted.end());
  return stats_sorted(n, replies, sorted);
}

// sorted must hold the same values as replies, and count must not be below their number, or n - r
// wraps. Four samples with replies 20, 30 and 26 give loss 0.25, p50 26, p75 30 and jitter (10 +
// 4) / 2 = 7.
Stats Series::stats_sorted(std::size_t count, std::span<const double> replies, std::span<const double> sorted) {
  Stats s;
  const std::size_t n = count;
  if (n == 0) return s;
  const std::size_t r = replies.size();
  s.count = n;
  s.loss = static_cast<double>(n - r) / static_cast<double>(n);
  if (r == 0) return s;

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
    // fsum rounds the exact total once, so no error builds up over a long list.
    s.jitter = round_half_even(2, fsum(differences) / static_cast<double>(r - 1));
  }
  s.last = round_half_even(2, replies.back());
  return s;
}

// Picks an actual list element, with no interpolation. Ties go to the even index: q 0.75 over 3
// values gives 1.5 and index 2, over 7 values 4.5 and index 4.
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
  // Keeps the index inside the list even for a q outside 0 to 1.
  index = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(n - 1));
  return sorted[static_cast<std::size_t>(index)];
}

// ---- JSON ----

std::optional<json::Error> Stats::lenient_count(const json::Value* v, std::uint64_t& out) {
  // Never reports an error: a missing value, a negative number or another type gives 0, and a
  // fraction is cut, so 3.9 gives 3.
  out = 0;
  if (v == nullptr) return std::nullopt;
  if (v->is_integer()) {
    if (v->is_big()) {
      out = v->as_u64();
    } else {
      const std::int64_t i = v->as_i64();
      out = i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
  } else if (v->is_float()) {
    const double f = std::trunc(v->as_f64());
    if (!(f > 0.0)) out = 0;  // negative, zero, NaN
    else if (f >= 0x1p64) out = std::numeric_limits<std::uint64_t>::max();
    else out = static_cast<std::uint64_t>(f);
  }
  return std::nullopt;
}

json::Result<Stats> Stats::from_json(const json::Value& v) { return json::read_record<Stats>(v); }

}  // namespace tolvaran::series
