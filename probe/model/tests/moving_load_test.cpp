// The window statistics kept sorted from one call to the next against the computation that sorts
// everything each time: random series that move on as the daemon's do (samples in order, some
// late ones placed among earlier ones, losses, load runs, equal replies within and across lists,
// -0.0 beside 0.0), read every two seconds through windows of several lengths, must give the same
// figures bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolvaran/model/load.hpp"
#include "tolvaran/model/merged.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran {
namespace {

// The computation that sorts every reply on every call, as it stood before the replies were kept
// sorted: the oracle.
namespace oracle {

Stats stats(std::span<const Sample> samples) {
  Stats s;
  const std::size_t n = samples.size();
  if (n == 0) return s;
  std::vector<double> replies;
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
  if (r == 1) {
    s.jitter = 0.0;
  } else {
    std::vector<double> differences;
    for (std::size_t i = 1; i < r; ++i) differences.push_back(std::fabs(replies[i] - replies[i - 1]));
    s.jitter = round_half_even(2, fsum(differences) / static_cast<double>(r - 1));
  }
  s.last = round_half_even(2, replies.back());
  return s;
}

Stats merged_stats(std::span<const std::vector<Sample>> lists) {
  std::vector<const std::vector<Sample>*> kept;
  for (const auto& list : lists) {
    if (!list.empty()) kept.push_back(&list);
  }
  if (kept.empty()) return Stats{};
  if (kept.size() == 1) return stats(*kept.front());
  const double k = static_cast<double>(kept.size());
  Stats out;
  std::vector<double> losses;
  std::vector<double> jitters;
  std::vector<std::pair<double, double>> weighted;
  std::size_t with_replies = 0;
  const Sample* newest = nullptr;
  for (const std::vector<Sample>* list : kept) {
    const Stats s = stats(*list);
    out.count += s.count;
    losses.push_back(s.loss.value_or(0.0));
    std::size_t replies = 0;
    for (const Sample& sample : *list) replies += sample.rtt.has_value() ? 1 : 0;
    if (replies == 0) continue;
    ++with_replies;
    const double weight = 1.0 / static_cast<double>(replies);
    for (const Sample& sample : *list) {
      if (sample.rtt) weighted.emplace_back(*sample.rtt, weight);
    }
    if (s.jitter) jitters.push_back(*s.jitter);
    const auto last = std::find_if(list->rbegin(), list->rend(), [](const Sample& x) { return x.rtt.has_value(); });
    if (newest == nullptr || last->at > newest->at) newest = &*last;
  }
  out.loss = fsum(losses) / k;
  if (with_replies == 0) return out;
  std::stable_sort(weighted.begin(), weighted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const double m = static_cast<double>(with_replies);
  auto quantile = [&](double q) {
    const double target = q * m + -0.000000001;
    double sum = 0.0;
    for (const auto& [value, weight] : weighted) {
      sum += weight;
      if (sum >= target) return value;
    }
    return weighted.back().first;
  };
  out.p50 = round_half_even(2, quantile(0.5));
  out.p75 = round_half_even(2, quantile(0.75));
  out.p95 = round_half_even(2, quantile(0.95));
  out.jitter = round_half_even(2, fsum(jitters) / static_cast<double>(jitters.size()));
  out.last = round_half_even(2, *newest->rtt);
  out.max = round_half_even(2, weighted.back().first);
  return out;
}

load::Bufferbloat bufferbloat(std::span<const std::vector<Sample>> lists) {
  std::vector<std::vector<Sample>> idle;
  std::vector<std::vector<Sample>> loaded;
  for (const auto& list : lists) {
    std::pair<std::vector<Sample>, std::vector<Sample>> pair;
    for (const Sample& s : list) (s.loaded ? pair.second : pair.first).push_back(s);
    idle.push_back(pair.first);
    loaded.push_back(pair.second);
  }
  const Stats si = merged_stats(idle);
  const Stats sl = merged_stats(loaded);
  load::Bufferbloat out;
  if (si.p75) out.lag_idle = score::lag_ms(si);
  if (sl.p75) out.lag_loaded = score::lag_ms(sl);
  if (out.lag_idle && out.lag_loaded && sl.count >= 10 && si.count >= 10 && *out.lag_idle > 0.0) {
    const double r = *out.lag_loaded / *out.lag_idle;
    if (r >= 0.95) out.ratio = round_half_even(2, std::max(r, 1.0));
  }
  out.loaded_p50 = sl.p50;
  out.loaded_p95 = sl.p95;
  out.idle_p50 = si.p50;
  out.loaded_count = sl.count;
  out.idle_count = si.count;
  const load::Drain* unresolved = nullptr;
  const load::Drain* settled = nullptr;
  const load::Drain* open = nullptr;
  std::vector<load::Drain> drains;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::optional<double> idle_p50;
    if (!idle[i].empty()) idle_p50 = stats(idle[i]).p50;
    load::Drain d = score::drain_after_load(lists[i], idle_p50);
    d.source = i;
    drains.push_back(d);
  }
  for (const load::Drain& d : drains) {
    if (d.unresolved) {
      if (unresolved == nullptr) unresolved = &d;
    } else if (d.settled == true) {
      if (settled == nullptr || *d.ms < *settled->ms) settled = &d;
    } else if (d.settled == false) {
      if (open == nullptr || *d.ms > *open->ms) open = &d;
    }
  }
  if (unresolved != nullptr) out.drain = *unresolved;
  else if (settled != nullptr) out.drain = *settled;
  else if (open != nullptr) out.drain = *open;
  return out;
}

}  // namespace oracle

// Every figure with its exact bits, so -0.0 and 0.0 differ and a failure shows the figures.
std::string bits(const std::optional<double>& v) {
  return v ? fmt::format("{:016x}({})", std::bit_cast<std::uint64_t>(*v), *v) : std::string("none");
}
std::string text(const Stats& s) {
  return fmt::format("count {} loss {} p50 {} p75 {} p95 {} jitter {} last {} max {}", s.count, bits(s.loss),
                     bits(s.p50), bits(s.p75), bits(s.p95), bits(s.jitter), bits(s.last), bits(s.max));
}
std::string text(const load::Bufferbloat& b) {
  const std::optional<double> source =
      b.drain.source ? std::optional<double>(static_cast<double>(*b.drain.source)) : std::nullopt;
  return fmt::format(
      "idle {} loaded {} ratio {} loaded_p50 {} loaded_p95 {} idle_p50 {} counts {}/{} drain ms {} source {} "
      "unresolved {} settled {}",
      bits(b.lag_idle), bits(b.lag_loaded), bits(b.ratio), bits(b.loaded_p50), bits(b.loaded_p95), bits(b.idle_p50),
      b.loaded_count, b.idle_count, bits(b.drain.ms), bits(source), b.drain.unresolved,
      b.drain.settled ? (*b.drain.settled ? "true" : "false") : "none");
}

// A probe's series as the daemon keeps it, fed at random: one attempt every `spacing` seconds
// give or take, some recorded late (placed among earlier samples), replies from a small set of
// values so that equal ones are common, losses, and load in runs.
struct RandomProbe {
  Series series{Series::shared_window_s};
  double next = 0.0;
  double spacing = 0.5;
  double zero_share = 0.0;  // replies of 0.0 or -0.0, equal but not the same bits
  bool loading = false;

  void feed_until(double now, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    static constexpr double values[] = {-0.0, 0.0, 0.25, 1.5, 1.5, 2.0, 7.125, 18.0, 18.0, 18.005, 19.995, 40.0, 250.0};
    while (next <= now) {
      if (unit(rng) < 0.02) loading = !loading;
      Sample s;
      s.at = next;
      s.loaded = loading;
      if (unit(rng) >= 0.1) {
        const double pick = values[static_cast<std::size_t>(unit(rng) * std::size(values)) % std::size(values)];
        // Mostly the set's values; sometimes a value of its own; more under load.
        s.rtt = unit(rng) < 0.7 ? pick : std::round(unit(rng) * 10000.0) / 100.0;
        if (loading) *s.rtt += 30.0 * unit(rng);
        if (unit(rng) < zero_share) s.rtt = unit(rng) < 0.5 ? -0.0 : 0.0;
      }
      if (unit(rng) < 0.01) {
        // A late record: stamped up to 3 s before the newest sample.
        s.at = std::max(0.0, next - 3.0 * unit(rng));
      }
      series.add(s);
      // Equal times now and then.
      next += unit(rng) < 0.05 ? 0.0 : spacing * (0.5 + unit(rng));
    }
  }
};

struct Scenario {
  std::uint64_t seed;
  std::size_t probes;
  double window_s;
  int passes;
  double zero_share = 0.0;
};

TEST(MovingBufferbloat, GivesTheFiguresOfTheFullSortEveryPassBitForBit) {
  const std::vector<Scenario> scenarios{
      {1, 1, 300.0, 400}, {2, 3, 300.0, 400}, {3, 4, 60.0, 400}, {4, 2, 10.0, 600}, {5, 5, 30.0, 500},
      {6, 1, 4.0, 600},   {7, 3, 300.0, 300}, {8, 2, 60.0, 500},
      // Mostly zeros of both signs: which one a percentile lands on is the order of equal replies.
      {9, 1, 60.0, 300, 0.9}, {10, 3, 30.0, 300, 0.8}, {11, 2, 10.0, 400, 0.97},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(fmt::format("seed {}, {} probes, window {} s, zeros {}", sc.seed, sc.probes, sc.window_s, sc.zero_share));
    std::mt19937_64 rng(sc.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<RandomProbe> probes(sc.probes);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      probes[i].spacing = 0.25 * static_cast<double>(i + 1);
      probes[i].zero_share = sc.zero_share;
    }
    load::MovingBufferbloat moving;
    double now = 1'700'000'000.0;
    for (auto& p : probes) p.next = now - sc.window_s;
    std::size_t lists_read = 0;
    for (int pass = 0; pass < sc.passes; ++pass) {
      now += 2.0;
      for (auto& p : probes) p.feed_until(now, rng);
      std::vector<std::vector<Sample>> lists;
      for (const auto& p : probes) lists.push_back(p.series.since(sc.window_s, now));
      // Now and then one instrument is not seated for a pass, or two trade places.
      if (lists.size() > 1 && unit(rng) < 0.02) lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(pass % lists.size()));
      if (lists.size() > 1 && unit(rng) < 0.02) std::swap(lists.front(), lists.back());
      lists_read += lists.size();

      const std::string expected = text(oracle::bufferbloat(lists));
      ASSERT_EQ(text(load::bufferbloat(lists)), expected) << "pass " << pass;
      ASSERT_EQ(text(moving.update(lists)), expected) << "pass " << pass;
      ASSERT_EQ(text(merged::merged_stats(lists)), text(oracle::merged_stats(lists))) << "pass " << pass;
      for (const auto& list : lists) ASSERT_EQ(text(Series::stats(list)), text(oracle::stats(list))) << "pass " << pass;
    }
    // Most lists moved on without being sorted afresh: the test ran the kept order, not only
    // the fallback.
    EXPECT_LT(moving.fresh_sorts() * 4, lists_read) << moving.fresh_sorts() << " of " << lists_read;
  }
}

// Lists that move in ways other than on at the end: each is sorted afresh and the figures stay
// right.
TEST(MovingBufferbloat, ListsThatChangeOtherwiseAreSortedAfresh) {
  auto at = [](double t, std::optional<double> rtt, bool loaded = false) { return Sample{rtt, t, loaded}; };
  std::vector<std::vector<Sample>> lists{{at(1, 5.0), at(2, 7.0), at(3, std::nullopt), at(4, 5.0)},
                                         {at(1, 9.0), at(2, 1.0, true), at(3, 3.0)}};
  load::MovingBufferbloat moving;
  auto check = [&](std::string_view what, std::uint64_t fresh) {
    EXPECT_EQ(text(moving.update(lists)), text(oracle::bufferbloat(lists))) << what;
    EXPECT_EQ(moving.fresh_sorts(), fresh) << what;
  };
  check("first call", 2);
  lists[0].push_back(at(5, 6.0));
  lists[0].erase(lists[0].begin());
  check("moved on at both ends", 2);
  lists[0].insert(lists[0].begin() + 1, at(2.5, 5.0));
  check("a late sample among earlier ones", 3);
  lists[1][1].rtt = -0.0;
  lists[1][1].loaded = false;
  check("a sample changed in place", 4);
  std::swap(lists[0], lists[1]);
  check("two lists traded places", 6);
  lists.pop_back();
  check("one list fewer", 7);
  lists[0].clear();
  check("emptied", 8);
  lists[0].push_back(at(9, 2.0));
  check("filled again", 9);
}

}  // namespace
}  // namespace tolvaran
