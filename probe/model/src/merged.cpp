#include "tolvaran/model/merged.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "tolvaran/model/round.hpp"

namespace tolvaran::merged {

Stats merged_stats(std::span<const std::vector<Sample>> lists) {
  std::vector<const std::vector<Sample>*> kept;
  for (const auto& list : lists) {
    if (!list.empty()) kept.push_back(&list);
  }
  if (kept.empty()) return Stats{};
  if (kept.size() == 1) return Series::stats(*kept.front());

  const double k = static_cast<double>(kept.size());
  Stats out;
  std::vector<double> losses;
  std::vector<double> jitters;
  // (value, weight) of every reply, each list weighing 1 in total.
  std::vector<std::pair<double, double>> weighted;
  std::size_t with_replies = 0;
  const Sample* newest = nullptr;
  for (const std::vector<Sample>* list : kept) {
    const Stats s = Series::stats(*list);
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
    // The list's newest reply replaces the choice only when strictly later.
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

}  // namespace tolvaran::merged
