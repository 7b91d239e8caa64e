// The reach check with its captive rule.
#include "tolvaran/agent/daemon/network_events/reach_check.hpp"

#include <variant>

#include "tolvaran/base/seconds.hpp"

namespace tolvaran::agent {
namespace {

using probe::reach::Verdict;

// Turns reach answers into a verdict, a miss count, the time the next check is due and a captive
// flag. A job started by start carries the current generation; poll hands its answer to take,
// which lets decide set the flag unless the verdict is open. reset raises the generation, so poll
// drops an answer asked for before it.
constexpr double reach_after_open_s = 3600.0;
constexpr double reach_after_miss_s = 30.0;

}  // namespace

void ReachCheck::reset() {
  ++generation;
  job.reset();
  verdict.reset();
  checked_ts.reset();
  misses = 0;
  due = 0.0;
  captive = false;
  captive_since.reset();
  fresh.reset();
}

void ReachCheck::start(CheckRunner& checks, const std::string& host, double now) {
  job.emplace(Job<ReachAnswer, ReachContext>{checks.reach(host), now,
                                              ReachContext{generation}, nullptr});
}

void ReachCheck::decide(double now) {
  bool set = false;
  // The newest verdict must qualify as well as the count: intercepted at 100 and at 130 gives
  // misses 2 and captive_since 130, while a silent answer during failing lookups then clears
  // captive but leaves misses at 2.
  if (verdict && misses >= 2) {
    switch (*verdict) {
      case Verdict::intercepted:
        set = true;
        break;
      case Verdict::silent:
        set = !lookups_failing;
        break;
      case Verdict::unresolved:
        set = !answered_here && !lookups_failing;
        break;
      case Verdict::open:
        break;
    }
  }
  if (set) {
    if (!captive) captive_since = now;
    captive = true;
  } else {
    captive = false;
    captive_since.reset();
  }
}

void ReachCheck::take(const ReachAnswer& answer, double now) {
  const Verdict v = answer.second;
  verdict = v;
  checked_ts = whole_seconds(now);
  if (v == Verdict::open) {
    misses = 0;
    fresh = answer.first;
    due = now + reach_after_open_s;
    captive = false;
    captive_since.reset();
    return;
  }
  const bool counts = v == Verdict::intercepted || (v == Verdict::silent && !lookups_failing) ||
                      (v == Verdict::unresolved && !answered_here && !lookups_failing);
  // Misses that failing lookups could explain are not counted; the bound keeps the counter from
  // wrapping to 0.
  if (counts && misses < UINT32_MAX) ++misses;
  due = now + reach_after_miss_s;
  decide(now);
}

void ReachCheck::poll(double now) {
  auto polled = agent::poll(job, now, job_limit::reach, OnClosed::wait_for_limit);
  if (auto* given_up = std::get_if<GivenUp<ReachContext>>(&polled)) {
    if (given_up->context.generation != generation) return;
    // A job past its limit counts as a silent answer, so it can add a miss too.
    take(ReachAnswer{std::nullopt, Verdict::silent}, now);
    return;
  }
  auto* answered = std::get_if<Answered<ReachAnswer, ReachContext>>(&polled);
  if (answered == nullptr || answered->context.generation != generation) return;
  take(answered->answer, now);
}

}  // namespace tolvaran::agent
