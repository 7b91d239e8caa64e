// Statistics of several sample lists folded into one.
//
// A leg of the path is often measured by several instruments at once (the internet leg by TCP,
// QUIC, DNS, HTTP and echo instruments). Merging their lists gives every list the same weight,
// so an instrument that probes often does not outweigh one that probes rarely.
#pragma once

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

}  // namespace tolvaran::merged
