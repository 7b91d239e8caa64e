/*
 * Compares reply times of idle samples with those of samples taken under load. Each list is cut in
 * two by its samples' loaded flag, the halves are merged across lists, and bufferbloat_sorted
 * derives the two lags, their ratio and one drain. bufferbloat sorts all replies on each call,
 * while MovingBufferbloat::update keeps sorted replies per list between calls, applies only what
 * entered or left the window, and then joins the same path. Samples are expected in time order.
 */
#include "tolvaran/model/load.hpp"

#include <algorithm>
#include <bit>
#include <iterator>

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
    // Both halves are copied before the pair is moved into the result. An empty half is added too,
    // so the index of a pair is the index of its list.
    idle.push_back(pair.first);
    loaded.push_back(pair.second);
    out.pairs.push_back(std::move(pair));
  }
  out.idle = merged::merged_stats(idle);
  out.loaded = merged::merged_stats(loaded);
  return out;
}

namespace {

// One list's idle and loaded halves as the merge takes them: replies in time order, the same
// replies sorted, the number of samples and the time of the newest reply of each.
struct Halves {
  std::vector<double> idle_replies;
  std::vector<double> idle_sorted;
  std::vector<double> loaded_replies;
  std::vector<double> loaded_sorted;
  std::size_t idle_count = 0;
  std::size_t loaded_count = 0;
  double idle_newest_at = 0.0;
  double loaded_newest_at = 0.0;
};

// The halves of `samples` in time order; the sorted replies are left to the caller.
void split_in_time_order(std::span<const Sample> samples, Halves& h) {
  h.idle_replies.clear();
  h.loaded_replies.clear();
  h.idle_count = 0;
  h.loaded_count = 0;
  for (const Sample& s : samples) {
    if (s.loaded) {
      ++h.loaded_count;
      if (s.rtt) {
        h.loaded_replies.push_back(*s.rtt);
        // Overwritten at each reply, so the last one in time order stays. The callers pass fresh
        // Halves, which leaves 0.0 for a half without replies, and the merge does not use the time
        // of such a half.
        h.loaded_newest_at = s.at;
      }
    } else {
      ++h.idle_count;
      if (s.rtt) {
        h.idle_replies.push_back(*s.rtt);
        h.idle_newest_at = s.at;
      }
    }
  }
}

// The bufferbloat of `lists`, whose halves `halves` (one per list, in order) are sorted.
Bufferbloat bufferbloat_sorted(std::span<const std::vector<Sample>> lists, std::span<const Halves> halves) {
  std::vector<merged::SortedList> idle;
  std::vector<merged::SortedList> loaded;
  idle.reserve(halves.size());
  loaded.reserve(halves.size());
  for (const Halves& h : halves) {
    // These entries are views into the vectors of `halves`, which must stay alive and unchanged
    // until both merges are done.
    idle.push_back({h.idle_count, h.idle_replies, h.idle_sorted, h.idle_newest_at});
    loaded.push_back({h.loaded_count, h.loaded_replies, h.loaded_sorted, h.loaded_newest_at});
  }
  const Stats idle_stats = merged::merged_sorted(idle);
  const Stats loaded_stats = merged::merged_sorted(loaded);

  Bufferbloat out;
  // A half without replies has no p75, so its lag stays empty and no ratio can follow.
  if (idle_stats.p75) out.lag_idle = score::lag_ms(idle_stats);
  if (loaded_stats.p75) out.lag_loaded = score::lag_ms(loaded_stats);
  if (out.lag_idle && out.lag_loaded && loaded_stats.count >= 10 && idle_stats.count >= 10 && *out.lag_idle > 0.0) {
    const double r = *out.lag_loaded / *out.lag_idle;
    // A loaded lag slightly below the idle one is taken as no bloat: 19.5 against 20 is 0.975 and
    // gives 1.0, while 18 against 20 is 0.9 and gives no ratio.
    if (r >= 0.95) out.ratio = round_half_even(2, std::max(r, 1.0));
  }
  out.loaded_p50 = loaded_stats.p50;
  out.loaded_p95 = loaded_stats.p95;
  out.idle_p50 = idle_stats.p50;
  out.loaded_count = loaded_stats.count;
  out.idle_count = idle_stats.count;

  const Drain* unresolved = nullptr;
  const Drain* settled = nullptr;
  const Drain* open = nullptr;
  std::vector<Drain> drains;
  drains.reserve(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // The list's idle median, as Series::stats of its idle half gives it.
    std::optional<double> idle_p50;
    if (!halves[i].idle_sorted.empty()) idle_p50 = round_half_even(2, median(halves[i].idle_sorted));
    Drain d = score::drain_after_load(lists[i], idle_p50);
    d.source = i;
    drains.push_back(d);
  }
  // One drain stands for all lists: the first unresolved one, else the shortest settled one, else
  // the longest unsettled one. Settled drains of 400 and 250 ms give 250; unsettled ones of 900
  // and 1200 ms give 1200. Ties keep the earlier list. The pointers refer into `drains`, so
  // choosing starts only once that vector is complete.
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

// The same sample, bit for bit (a reply of -0.0 is not one of 0.0).
bool same(const Sample& a, const Sample& b) {
  if (a.loaded != b.loaded || a.rtt.has_value() != b.rtt.has_value()) return false;
  // Comparing bits also makes a NaN equal to itself, which == would not, so an unchanged sample
  // never looks changed.
  if (std::bit_cast<std::uint64_t>(a.at) != std::bit_cast<std::uint64_t>(b.at)) return false;
  return !a.rtt || std::bit_cast<std::uint64_t>(*a.rtt) == std::bit_cast<std::uint64_t>(*b.rtt);
}

}  // namespace

Bufferbloat bufferbloat(std::span<const std::vector<Sample>> lists) {
  std::vector<Halves> halves(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    Halves& h = halves[i];
    split_in_time_order(lists[i], h);
    h.idle_sorted = h.idle_replies;
    // Stable, so that equal replies stay in time order, the same order the serials give in
    // MovingBufferbloat.
    std::stable_sort(h.idle_sorted.begin(), h.idle_sorted.end());
    h.loaded_sorted = h.loaded_replies;
    std::stable_sort(h.loaded_sorted.begin(), h.loaded_sorted.end());
  }
  return bufferbloat_sorted(lists, halves);
}

// ---- MovingBufferbloat ----

namespace {

// Ascending replies, equal ones in sample order: the order of a stable sort.
bool before(double a_rtt, std::uint64_t a_serial, double b_rtt, std::uint64_t b_serial) {
  if (a_rtt < b_rtt) return true;
  if (b_rtt < a_rtt) return false;
  return a_serial < b_serial;
}

}  // namespace

// Rebuilds a list's state from nothing. Serials restart at 0 and equal the sample's index, and
// losses take up a serial without being ranked.
void MovingBufferbloat::sort_afresh(List& list, std::span<const Sample> samples) {
  ++fresh_sorts_;
  list.seen.assign(samples.begin(), samples.end());
  list.first = 0;
  list.idle.clear();
  list.loaded.clear();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].rtt) (samples[i].loaded ? list.loaded : list.idle).push_back({*samples[i].rtt, i});
  }
  auto order = [](const Ranked& a, const Ranked& b) { return before(a.rtt, a.serial, b.rtt, b.serial); };
  // An unstable sort is enough because no two serials are equal, so the order has no ties left to
  // settle.
  std::sort(list.idle.begin(), list.idle.end(), order);
  std::sort(list.loaded.begin(), list.loaded.end(), order);
}

void MovingBufferbloat::move_on(List& list, std::span<const Sample> samples) {
  if (list.seen.empty() || samples.empty()) {
    // Sorting afresh also covers a window that has just become empty, since it clears both halves.
    // When old and new are both empty there is nothing to do.
    if (!list.seen.empty() || !samples.empty()) sort_afresh(list, samples);
    return;
  }
  // The samples still there lead the new list: the window lost the ones before samples[0].
  const double from = samples.front().at;
  // The binary search relies on `seen` being in time order.
  const auto kept = std::partition_point(list.seen.begin(), list.seen.end(), [&](const Sample& s) { return s.at < from; });
  const auto gone = static_cast<std::size_t>(kept - list.seen.begin());
  const std::size_t overlap = list.seen.size() - gone;
  // The size test must come first, because std::equal reads as many new samples as there are kept
  // ones. Any difference in the overlap means the window did not simply slide, so the ranked
  // replies cannot be reused.
  if (overlap > samples.size() || !std::equal(kept, list.seen.end(), samples.begin(), same)) {
    sort_afresh(list, samples);
    return;
  }
  // Serials keep counting as the window slides: with first 0, five samples seen and two gone,
  // first becomes 2, the three kept samples hold serials 2 to 4 and the next new one gets 2 + 3 =
  // 5.
  const std::uint64_t first = list.first + gone;
  auto order = [](const Ranked& a, const Ranked& b) { return before(a.rtt, a.serial, b.rtt, b.serial); };
  for (const bool loaded : {false, true}) {
    std::vector<Ranked>& sorted = loaded ? list.loaded : list.idle;
    // Serials below the new first belong to samples that left. Erasing keeps the rest in order, so
    // no new sort is needed.
    if (gone > 0) std::erase_if(sorted, [&](const Ranked& r) { return r.serial < first; });
    added_.clear();
    for (std::size_t i = overlap; i < samples.size(); ++i) {
      if (samples[i].rtt && samples[i].loaded == loaded) added_.push_back({*samples[i].rtt, first + i});
    }
    if (added_.empty()) continue;
    std::sort(added_.begin(), added_.end(), order);
    merged_.clear();
    merged_.reserve(sorted.size() + added_.size());
    // Only the new replies were sorted; a linear merge puts them in place, and the swap leaves the
    // old storage in merged_ for reuse.
    std::merge(sorted.begin(), sorted.end(), added_.begin(), added_.end(), std::back_inserter(merged_), order);
    sorted.swap(merged_);
  }
  // `first` and `seen` change together, so that sample i of `seen` has serial first + i at the
  // next call.
  list.first = first;
  list.seen.assign(samples.begin(), samples.end());
}

Bufferbloat MovingBufferbloat::update(std::span<const std::vector<Sample>> lists) {
  if (lists_.size() != lists.size()) {
    // Fewer or more lists: which is which is not known, so every list starts afresh.
    lists_.assign(lists.size(), List{});
  }
  std::vector<Halves> halves(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Lists are matched by position alone. If they change places, move_on compares the samples and
    // still ends with the right order.
    List& list = lists_[i];
    move_on(list, lists[i]);
    Halves& h = halves[i];
    // The replies in time order are collected anew on each update; only the sorted order is
    // carried over.
    split_in_time_order(lists[i], h);
    h.idle_sorted.reserve(list.idle.size());
    for (const Ranked& r : list.idle) h.idle_sorted.push_back(r.rtt);
    h.loaded_sorted.reserve(list.loaded.size());
    for (const Ranked& r : list.loaded) h.loaded_sorted.push_back(r.rtt);
  }
  return bufferbloat_sorted(lists, halves);
}

}  // namespace tolvaran::load
