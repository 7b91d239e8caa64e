/*
 * Folds samples of the router, the internet and the edge into a fixed row of equal time buckets,
 * one RecentPoint for each. fold_paired tallies every list by bucket, averages the replies, and
 * takes differences between the averages to split the delay into parts, with loss counted from the
 * same tallies. attach_signal works on the finished points and adds a signal reading to those that
 * have one.
 */
#include "tolvaran/model/recent.hpp"

#include <cmath>
#include <limits>

#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::recent {
namespace {

constexpr double window_s = static_cast<double>(bucket_count) * bucket_seconds;  // 1800
constexpr double settle_s = 3.0;  // replies may still be on their way for this long
constexpr std::size_t far_minimum = 5;

// Replies and counts of one list within one bucket.
struct Tally {
  double sum = 0.0;
  std::size_t replies = 0;
  std::size_t samples = 0;

  void add(const Sample& s) {
    // A loss raises samples but not replies, so the losses of a bucket are samples less replies.
    ++samples;
    if (s.rtt) {
      sum += *s.rtt;
      ++replies;
    }
  }
  std::optional<double> mean() const {
    if (replies == 0) return std::nullopt;
    return sum / static_cast<double>(replies);
  }
};

// The bucket of a sample time, or none when it lies outside the window.
std::optional<std::size_t> bucket_of(double at, double start) {
  if (!(at >= start)) return std::nullopt;  // before the window, or not a number
  const double i = std::floor((at - start) / bucket_seconds);
  // Compared as a double before the cast, since converting a value too large for size_t is
  // undefined. A time exactly at the end of the window falls outside.
  if (!(i < static_cast<double>(bucket_count))) return std::nullopt;
  return static_cast<std::size_t>(i);
}

// One tally per bucket for a list of samples.
std::vector<Tally> tally(std::span<const Sample> samples, double start) {
  // The result has bucket_count entries even without samples, so tallies of different lists can be
  // read with the same index.
  std::vector<Tally> out(bucket_count);
  for (const Sample& s : samples) {
    if (auto i = bucket_of(s.at, start)) out[*i].add(s);
  }
  return out;
}

// The mean over lists of each list's mean, for the lists with a reply in bucket `i`.
std::optional<double> mean_of_means(const std::vector<std::vector<Tally>>& lists, std::size_t i) {
  // Each list weighs the same however many replies it has: ten replies averaging 20 and a single
  // one of 40 give 30, not 21.8.
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& list : lists) {
    if (auto m = list[i].mean()) {
      sum += *m;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

std::optional<double> round2(std::optional<double> x) {
  if (!x) return std::nullopt;
  return round_half_even(2, *x);
}

// `far` less `near` floored at 0, 2 decimals, when both are known and `near` is not above `far`
// by more than 1 ms.
std::optional<double> beyond_of(std::optional<double> near, std::optional<double> far) {
  // A small inversion counts as noise: near 20.8 and far 20.0 give 0.0, while near 21.5 and far
  // 20.0 give nothing.
  if (!near || !far || !(*near <= *far + 1.0)) return std::nullopt;
  return round_half_even(2, std::fmax(*far - *near, 0.0));
}

std::optional<double> share(std::size_t lost, std::size_t of) {
  // No samples means an unknown share, which is kept apart from a share of 0.
  if (of == 0) return std::nullopt;
  return round_half_even(3, static_cast<double>(lost) / static_cast<double>(of));
}

}  // namespace

RecentFile fold_paired(std::span<const Sample> local, std::span<const std::vector<Sample>> internet,
                       std::span<const std::vector<Sample>> edge, std::span<const VpnSpan> vpn_spans,
                       std::optional<std::span<const Sample>> far, double now) {
  // The window ends on a multiple of bucket_seconds that is at least settle_s old, so bucket edges
  // stay put between calls and late replies are not counted as losses. If buckets were 10 s long,
  // now = 127 would end it at 120 and now = 122 at 110.
  const double end = std::floor((now - settle_s) / bucket_seconds) * bucket_seconds;
  const double start = end - window_s;

  const std::vector<Tally> router = tally(local, start);
  std::vector<std::vector<Tally>> net;
  for (const auto& list : internet) net.push_back(tally(list, start));
  std::vector<std::vector<Tally>> edges;
  for (const auto& list : edge) edges.push_back(tally(list, start));
  std::vector<std::vector<double>> far_values(far ? bucket_count : 0);
  if (far) {
    for (const Sample& s : *far) {
      if (!s.rtt) continue;
      if (auto i = bucket_of(s.at, start)) far_values[*i].push_back(*s.rtt);
    }
  }

  RecentFile file;
  file.t = now;
  file.points.reserve(bucket_count);
  for (std::size_t i = 0; i < bucket_count; ++i) {
    const double t = start + bucket_seconds * static_cast<double>(i);
    RecentPoint p;
    p.t = round_half_even(1, t);
    p.local = round2(router[i].mean());
    p.total = round2(mean_of_means(net, i));
    // Rounded before any subtraction, so isp and beyond are differences of rounded values, like
    // those stored in the point.
    const std::optional<double> edge_ms = round2(mean_of_means(edges, i));
    if (far) {
      // With a `far` list given, wan comes from its values alone, and router and internet averages
      // play no part in it.
      p.wan = score::paired_point_ms(far_values[i], far_minimum);
    } else {
      p.wan = beyond_of(p.local, p.total);
    }

    const std::size_t n = router[i].samples;
    const std::size_t r = router[i].replies;
    std::size_t c = 0;
    std::size_t replied = 0;
    for (const auto& list : net) {
      c += list[i].samples;
      replied += list[i].replies;
    }
    // Router and internet samples are pooled: 1 lost of 10 and 2 lost of 20 give 3 / 30 = 0.1.
    // Replies never exceed samples, so the unsigned subtraction cannot wrap.
    p.loss = share(n - r + c - replied, n + c);
    for (const VpnSpan& span : vpn_spans) {
      // Any overlap marks the bucket, but a span that merely touches one of its edges does not.
      if (t + bucket_seconds > span.from && t < span.to) p.vpn = true;
    }
    p.isp = beyond_of(p.local, edge_ms);
    p.beyond = beyond_of(edge_ms, p.total);
    p.local_loss = share(n - r, n);
    p.total_loss = share(c - replied, c);
    file.points.push_back(p);
  }
  return file;
}

void attach_signal(RecentFile& file, std::span<const SignalReading> readings) {
  for (RecentPoint& p : file.points) {
    // Cleared first, so a repeated call leaves no old reading in a bucket that has none now.
    p.sig.reset();
    // Searching from the back takes the last listed reading in the bucket, which is the newest
    // when readings are in time order.
    for (auto it = readings.rbegin(); it != readings.rend(); ++it) {
      if (it->at >= p.t && it->at < p.t + file.bucket_s) {
        p.sig = it->dbm;
        break;
      }
    }
  }
}

json::Result<RecentPoint> RecentPoint::from_json(const json::Value& v) { return json::read_record<RecentPoint>(v); }
json::Result<RecentFile> RecentFile::read(std::string_view text) { return json::read<RecentFile>(text); }
json::Result<RecentFile> RecentFile::from_json(const json::Value& v) { return json::read_record<RecentFile>(v); }
std::string RecentFile::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::recent
