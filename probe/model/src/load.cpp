#include "tolvaran/model/load.hpp"

#include <algorithm>

#include "tolvaran/model/merged.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::load {

Split split(std::span<const std::vector<Sample>> lists) {
  Split out;
  std::vector<std::vector<Sample>> idle;
  std::vector<std::vector<Sample>> loaded;
  for (const auto& list : lists) {
    std::pair<std::vector<Sample>, std::vector<Sample>> pair;
    for (const Sample& s : list) (s.loaded ? pair.second : pair.first).push_back(s);
    idle.push_back(pair.first);
    loaded.push_back(pair.second);
    out.pairs.push_back(std::move(pair));
  }
  out.idle = merged::merged_stats(idle);
  out.loaded = merged::merged_stats(loaded);
  return out;
}

Bufferbloat bufferbloat(std::span<const std::vector<Sample>> lists) {
  const Split s = split(lists);
  Bufferbloat out;
  if (s.idle.p75) out.lag_idle = score::lag_ms(s.idle);
  if (s.loaded.p75) out.lag_loaded = score::lag_ms(s.loaded);
  if (out.lag_idle && out.lag_loaded && s.loaded.count >= 10 && s.idle.count >= 10 && *out.lag_idle > 0.0) {
    const double r = *out.lag_loaded / *out.lag_idle;
    if (r >= 0.95) out.ratio = round_half_even(2, std::max(r, 1.0));
  }
  out.loaded_p50 = s.loaded.p50;
  out.loaded_p95 = s.loaded.p95;
  out.idle_p50 = s.idle.p50;
  out.loaded_count = s.loaded.count;
  out.idle_count = s.idle.count;

  const Drain* unresolved = nullptr;
  const Drain* settled = nullptr;
  const Drain* open = nullptr;
  std::vector<Drain> drains;
  drains.reserve(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto& idle_half = s.pairs[i].first;
    std::optional<double> idle_p50;
    if (!idle_half.empty()) idle_p50 = Series::stats(idle_half).p50;
    Drain d = score::drain_after_load(lists[i], idle_p50);
    d.source = i;
    drains.push_back(d);
  }
  for (const Drain& d : drains) {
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

}  // namespace tolvaran::load
