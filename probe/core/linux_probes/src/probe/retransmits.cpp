/*
 * Compares slow replies with the median of recent ones, to tell a slow path from a time stretched
 * by a resend.
 */
#include "tolvaran/core/probe/retransmits.hpp"

#include <algorithm>
#include <vector>

#include "tolvaran/model/round.hpp"

namespace tolvaran::probe {

Retransmits::Judgement Retransmits::observe(double at, double ms) {
  if (ms < slow_ms) {
    record(at, ms);
    return Judgement::as_reply;
  }
  const std::optional<double> baseline = baseline_ms(at);
  if (!baseline) {
    // Recorded even though unjudged, so a path that is slow throughout can still build a baseline.
    record(at, ms);
    return Judgement::unjudged;
  }
  // Times judged lost stay out of the history and cannot raise the baseline.
  if (ms >= *baseline + slow_ms) return Judgement::as_loss;
  record(at, ms);
  return Judgement::as_reply;
}

std::optional<double> Retransmits::baseline_ms(double at) const {
  std::vector<double> recent;
  recent.reserve(entries_.size());
  for (const Entry& e : entries_) {
    if (at - e.at <= window_s) recent.push_back(e.ms);
  }
  if (recent.size() < enough) return std::nullopt;
  // The median is taken from sorted values.
  std::sort(recent.begin(), recent.end());
  return median(recent);
}

void Retransmits::record(double at, double ms) {
  entries_.push_back(Entry{at, ms});
  while (!entries_.empty() && at - entries_.front().at > window_s) entries_.pop_front();
  while (entries_.size() > capacity) entries_.pop_front();
}

}  // namespace tolvaran::probe
