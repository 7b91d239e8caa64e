// Sample series and their statistics.
//
// Each probe instrument records every attempt as a `Sample` in its own `Series`, a time-ordered
// list that forgets what is older than its window. The daemon copies windows out with `since`
// (under the series' lock) and summarises them with `Series::stats` (outside it). `Stats` is the
// summary record the minute row, the live snapshot, the reports, the panel and the scores share.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvaran/model/json.hpp"

namespace tolvaran::series {

// One probe attempt.
struct Sample {
  std::optional<double> rtt;  // round-trip time in ms; empty when the attempt was lost
  double at = 0.0;            // wall-clock seconds since the Unix epoch
  bool loaded = false;        // made while a speed check was loading the line

  friend bool operator==(const Sample&, const Sample&) = default;
};

// Summary of a list of samples. Either count is 0 and everything else is empty, or loss is set
// and the six round-trip figures are all set (at least one reply) or all empty (all lost).
struct Stats {
  std::uint64_t count = 0;          // samples, lost ones included
  std::optional<double> loss{};     // lost / count, a fraction, not rounded
  std::optional<double> p50{};      // median reply, ms, 2 decimals
  std::optional<double> p75{};      // nearest-rank 75th percentile, ms, 2 decimals
  std::optional<double> p95{};      // nearest-rank 95th percentile, ms, 2 decimals
  std::optional<double> jitter{};   // mean absolute difference of consecutive replies, ms, 2 decimals
  std::optional<double> last{};     // newest reply, ms, 2 decimals
  std::optional<double> max{};      // largest reply, ms, 2 decimals

  friend bool operator==(const Stats&, const Stats&) = default;

  // Nested form: {"count":…,"loss":…,"p50":…,"p75":…,"p95":…,"jitter":…,"last":…,"max":…},
  // every key always written, an empty figure as null; an optional Stats is null when empty.
  // Flattened form (json::flatten in another record, or json::write_fields / read_fields): the
  // same eight keys standing in the enclosing object. Reading accepts any subset of the eight
  // keys and ignores others; a figure that is present must be a number or null; a repeated key
  // fails. "count" is lenient: missing, null or not a number gives 0, a negative value 0, a
  // fraction is cut towards zero, beyond the u64 range gives the largest u64. The nested form
  // also reads from an array of the eight values in this order.
  static std::optional<json::Error> lenient_count(const json::Value* v, std::uint64_t& out);
  static constexpr auto json_fields() {
    return json::fields<Stats>("struct Stats", json::field("count", &Stats::count).read_with(&Stats::lenient_count),
                               json::null_if_none("loss", &Stats::loss), json::null_if_none("p50", &Stats::p50),
                               json::null_if_none("p75", &Stats::p75), json::null_if_none("p95", &Stats::p95),
                               json::null_if_none("jitter", &Stats::jitter), json::null_if_none("last", &Stats::last),
                               json::null_if_none("max", &Stats::max)).or_array();
  }
  static json::Result<Stats> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
};

// Statistics by name (instrument key, HTTP phase). std::map keeps the keys in ascending byte
// order, the order the map is written in; reading it, a repeated key keeps the later value.
using StatsMap = std::map<std::string, Stats>;


// One instrument's recent attempts, ordered by time, oldest first. No lock of its own: a shared
// series sits behind the lock its probe thread and the daemon share.
class Series {
 public:
  // The window of every shared series: 30 minutes and 30 seconds, the longest window read
  // (1800 s) with room to spare.
  static constexpr double shared_window_s = 1830.0;

  explicit Series(double window_s) : window_s_(window_s) {}

  // Inserts in time order (after samples with the same time), then evicts samples older than
  // the new sample's time less the window. The cut-off follows the sample just added, so a late
  // sample evicts less. Constant time for samples that arrive in order.
  void add(const Sample& sample);

  // Copies of the samples with now - window_s <= at <= now + 1, in series order; the extra
  // second admits a sample stamped by another thread just after the reader's clock.
  std::vector<Sample> since(double window_s, double now) const;
  // Copies of the samples with from <= at < to, in series order: spans laid end to end share no
  // sample and miss none.
  std::vector<Sample> between(double from, double to) const;

  // Whether a sample later than t (strictly) has a reply.
  bool replied_after(double t) const;

  // Statistics of any list of samples; the loaded flag plays no part.
  static Stats stats(std::span<const Sample> samples);
  // The same statistics from parts already at hand: `count` samples (lost ones included), their
  // replies in time order, and those replies sorted ascending with equal values in time order
  // (what a stable sort of `replies` gives).
  static Stats stats_sorted(std::size_t count, std::span<const double> replies, std::span<const double> sorted);

  const std::deque<Sample>& samples() const { return samples_; }
  double window_s() const { return window_s_; }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  // Forgets every sample; the window stays.
  void clear() { samples_.clear(); }

 private:
  std::deque<Sample> samples_;
  double window_s_;
};

// The q-quantile (0 ≤ q ≤ 1) of a non-empty ascending list by nearest rank: the index is
// q × (n − 1) rounded half to even, clamped to the list. NaN for an empty list.
double nearest_rank(std::span<const double> sorted, double q);

}  // namespace tolvaran::series

namespace tolvaran {
using series::nearest_rank;
using series::Sample;
using series::Series;
using series::Stats;
using series::StatsMap;
}  // namespace tolvaran
