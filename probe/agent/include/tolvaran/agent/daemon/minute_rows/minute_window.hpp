// Thread: called only on the daemon's measuring thread.
// Which samples each minute row counts.
//
// A sample carries the time of its attempt, but its fate may be recorded seconds later: a lost
// echo only when it expires, a timed attempt when it gives up. A row that took every sample up
// to its step would miss the probes of its last seconds for good, since the next row's window
// starts after them. So each row closes its span a settling time before its step, when every
// probe sent before that is known, and the next row begins exactly where it ended: every sample
// falls in one row, none in two.
#pragma once

#include <optional>
#include <vector>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/probe/framework.hpp"

namespace tolvaran::agent {

// Sample times from <= at < to.
struct SampleSpan {
  double from = 0.0;
  double to = 0.0;
  friend bool operator==(const SampleSpan&, const SampleSpan&) = default;
};

// The samples of `series` in `span`; none without a series.
std::vector<Sample> span_samples(const probe::SeriesRef& series, const SampleSpan& span);

// How long after its time a sample of the minute's probes may still be recorded, with the probe
// interval `interval` seconds (see minute.cpp).
double minute_settle_s(double interval);

class MinuteWindow {
 public:
  static constexpr double minute_s = 60.0;

  // The span of the minute step at `now`: it ends `settle_s` before now and begins where the
  // previous span ended. The first span, and one whose previous end lies at or past its own end
  // (the settling time grew), covers the minute before its end. Every step moves the end on,
  // also a paused one that builds no row, so the next row does not reach back across the pause.
  SampleSpan step(double now, double settle_s);

  // Where the last span ended; none before the first step.
  std::optional<double> end() const { return end_; }

  // The wall clock was set: the end moves with the minute time, so the next span stays a minute.
  void shift_wall(const WallShift& move) { move(end_); }

 private:
  std::optional<double> end_;
};

}  // namespace tolvaran::agent
