/*
 * Turns a leg's recent samples into a LegState and follows those states over time, reporting a run
 * of losses as Down, Up or Blip. leg_state judges one window of samples, LegWatch::sample carries
 * the run from call to call, and restart opens a grace period during which losses are ignored.
 */
#include "tolvaran/model/leg.hpp"

#include <algorithm>

namespace tolvaran::leg {
namespace {

constexpr double stale_after_s = 6.0;
constexpr double down_after_s = 4.0;
constexpr double blip_at_least_s = 1.5;
constexpr std::uint64_t losses_needed = 2;
constexpr double grace_s = 30.0;

}  // namespace

std::optional<LegState> leg_state(std::span<const Sample> samples, double now) {
  if (samples.empty()) return std::nullopt;
  const Sample& newest = samples.back();
  if (now - newest.at > stale_after_s) return std::nullopt;
  LegState s;
  s.newest = newest.at;
  if (newest.rtt) {
    s.replied = true;
    return s;
  }
  // The newest sample is lost here, so the walk back ends on a valid index: a reply followed by
  // losses at 10 and 11 gives lost 2 and down_since 10.
  std::size_t first_lost = samples.size();
  while (first_lost > 0 && !samples[first_lost - 1].rtt) --first_lost;
  s.lost = samples.size() - first_lost;
  s.down_since = samples[first_lost].at;
  return s;
}

std::optional<LegChange> LegWatch::sample(const LegState& state, double now) {
  std::optional<double> state_run_start = state.down_since;
  if (grace_from && grace_armed) {
    if (*grace_from > state.newest) return std::nullopt;
    if (state.replied) {
      grace_from.reset();
      grace_armed = false;
    } else {
      if (quiet_until > now) return std::nullopt;
      // Losses in the grace period must not date an outage: after restart(100) a run since 105
      // counts from 130, so Down comes at 134 at the earliest.
      state_run_start = state.down_since ? std::max(*state.down_since, quiet_until) : quiet_until;
    }
  }

  if (state.replied) {
    const std::optional<double> started = run_start;
    const std::uint64_t lost = run_lost;
    run_start.reset();
    run_lost = 0;
    if (down) {
      down.reset();
      return LegChange::Up;
    }
    // Losses at 10 and 11 with a reply at 12 make a Blip of 2.0 s; a single loss is not enough.
    if (started && state.newest - *started >= blip_at_least_s && lost >= losses_needed) {
      blip = std::pair(*started, state.newest);
      return LegChange::Blip;
    }
    return std::nullopt;
  }

  if (run_start) {
    if (state_run_start && *state_run_start < *run_start) run_start = state_run_start;
  } else {
    run_start = state_run_start;
  }
  // A later state with a shorter run must not lower the count already reached.
  run_lost = std::max(run_lost, state.lost);
  if (run_lost >= losses_needed && !down && run_start && now - *run_start >= down_after_s) {
    down = run_start;
    return LegChange::Down;
  }
  return std::nullopt;
}

void LegWatch::restart(double at) {
  down.reset();
  run_start.reset();
  blip.reset();
  run_lost = 0;
  grace_from = at;
  grace_armed = true;
  quiet_until = at + grace_s;
}

bool LegArbiter::real_outage() const { return open_kind == EventKind::outage; }

std::string LegArbiter::open_detail() const {
  if (!real_outage()) return plain_detail;
  if (router_back) return "internet not back yet after the router returned";
  return outage_detail;
}

}  // namespace tolvaran::leg
