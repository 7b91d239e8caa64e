#include "tolvaran/model/merged.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "tolvaran/model/round.hpp"

namespace tolvaran::merged {

Stats merged_stats(std::span<const std::vector<Sample>> lists) {
  // Each list's replies in time order and sorted, laid end to end in two buffers.
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  std::vector<double> replies;
  std::vector<double> sorted;
  replies.reserve(total);
  sorted.reserve(total);
  std::vector<SortedList> parts;
  parts.reserve(lists.size());
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(lists.size());
  for (const auto& list : lists) {
    SortedList part;
    part.count = list.size();
    const std::size_t from = replies.size();
    for (const Sample& sample : list) {
      if (!sample.rtt) continue;
      replies.push_back(*sample.rtt);
      part.newest_at = sample.at;
    }
    sorted.insert(sorted.end(), replies.begin() + static_cast<std::ptrdiff_t>(from), replies.end());
    std::stable_sort(sorted.begin() + static_cast<std::ptrdiff_t>(from), sorted.end());
    spans.emplace_back(from, replies.size() - from);
    parts.push_back(part);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].replies = std::span<const double>(replies).subspan(spans[i].first, spans[i].second);
    parts[i].sorted = std::span<const double>(sorted).subspan(spans[i].first, spans[i].second);
  }
  return merged_sorted(parts);
}

Stats merged_sorted(std::span<const SortedList> lists) {
  std::vector<const SortedList*> kept;
  kept.reserve(lists.size());
  for (const SortedList& list : lists) {
    if (list.count > 0) kept.push_back(&list);
  }
  if (kept.empty()) return Stats{};
  if (kept.size() == 1) return Series::stats_sorted(kept.front()->count, kept.front()->replies, kept.front()->sorted);

  const double k = static_cast<double>(kept.size());
  Stats out;
  std::vector<double> losses;
  std::vector<double> jitters;
  losses.reserve(kept.size());
  jitters.reserve(kept.size());
  // The lists with a reply, each weighing 1 in total, spread evenly over its replies.
  std::vector<const SortedList*> answered;
  std::vector<double> weights;
  std::size_t replies = 0;
  const SortedList* newest = nullptr;
  for (const SortedList* list : kept) {
    const Stats s = Series::stats_sorted(list->count, list->replies, list->sorted);
    out.count += s.count;
    losses.push_back(s.loss.value_or(0.0));
    if (list->replies.empty()) continue;
    answered.push_back(list);
    weights.push_back(1.0 / static_cast<double>(list->replies.size()));
    replies += list->replies.size();
    if (s.jitter) jitters.push_back(*s.jitter);
    // The list's newest reply replaces the choice only when strictly later.
    if (newest == nullptr || list->newest_at > newest->newest_at) newest = list;
  }
  out.loss = fsum(losses) / k;
  if (answered.empty()) return out;

  // Every reply in ascending order, equal values in list order and then in time order, with the
  // running sum of weights: each weighted quantile is the first value at which the sum reaches
  // its target (the same additions in the same order for the three), else the largest value.
  const double m = static_cast<double>(answered.size());
  constexpr double qs[3] = {0.5, 0.75, 0.95};
  double targets[3];
  for (int i = 0; i < 3; ++i) targets[i] = qs[i] * m + -0.000000001;
  std::optional<double> found[3];
  std::vector<std::size_t> at(answered.size(), 0);
  double sum = 0.0;
  double value = 0.0;
  for (std::size_t step = 0; step < replies; ++step) {
    std::size_t pick = answered.size();
    for (std::size_t j = 0; j < answered.size(); ++j) {
      if (at[j] == answered[j]->sorted.size()) continue;
      if (pick == answered.size() || answered[j]->sorted[at[j]] < answered[pick]->sorted[at[pick]]) pick = j;
    }
    value = answered[pick]->sorted[at[pick]++];
    sum += weights[pick];
    for (int i = 0; i < 3; ++i) {
      if (!found[i] && sum >= targets[i]) found[i] = value;
    }
  }
  // `value` is now the last of the order: the largest reply.
  out.p50 = round_half_even(2, found[0].value_or(value));
  out.p75 = round_half_even(2, found[1].value_or(value));
  out.p95 = round_half_even(2, found[2].value_or(value));
  out.jitter = round_half_even(2, fsum(jitters) / static_cast<double>(jitters.size()));
  out.last = round_half_even(2, newest->replies.back());
  out.max = round_half_even(2, value);
  return out;
}

}  // namespace tolvaran::merged
