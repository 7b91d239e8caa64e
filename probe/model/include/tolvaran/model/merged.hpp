// Statistics of several sample lists folded into one.
//
// A leg of the path is often measured by several instruments at once (the internet leg by TCP,
// QUIC, DNS, HTTP and echo instruments). Merging their lists gives every list the same weight,
// so an instrument that probes often does not outweigh one that probes rarely.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tolvaran/model/series.hpp"

namespace tolvaran::merged {

// One Stats of several lists; empty lists drop out.
//
// With no non-empty list it is the default Stats; with one it is Series::stats of that list (a
// true median). With more: count is the sum of the counts; loss the plain mean of the lists'
// loss fractions (unrounded); the percentiles are weighted quantiles in which each list with a
// reply weighs 1 in total, spread evenly over its replies (p50 is then always one of the values,
// never a mean of two); max the largest reply; jitter the mean of the lists' jitters; last the
// newest reply by sample time (the earlier list on equal times).
Stats merged_stats(std::span<const std::vector<Sample>> lists);

// One list as the merge takes it, its sorting already done: the number of its samples (lost ones
// included), its replies in time order, the same replies ascending with equal values in time
// order (a stable sort of `replies`), and the time of its newest reply (read only when it has
// replies).
struct SortedList {
  std::size_t count = 0;
  std::span<const double> replies;
  std::span<const double> sorted;
  double newest_at = 0.0;
};

// merged_stats of lists given already sorted: the same Stats, figure for figure. The weighted
// replies are walked in the order a stable sort of all lists laid end to end gives (equal values
// in list order, then in time order), by merging the lists' sorted replies.
Stats merged_sorted(std::span<const SortedList> lists);

}  // namespace tolvaran::merged
