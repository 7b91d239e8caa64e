// Moving the wall times a part of the daemon keeps when the wall clock is set.
//
// A time kept to compare with a later now (a job's start, a deferral's beginning, a try time)
// moves with the step, so that it keeps the time it had left: a clock set forward does not end
// what is in flight, and one set back does not stall it. 0 and the infinities mean never and stay.
// Times already written to the store, and sample times, do not move.
#pragma once

#include <cmath>
#include <optional>

#include "tolvaran/agent/daemon/job.hpp"

namespace tolvaran::agent {

struct WallShift {
  double step = 0.0;

  void operator()(double& t) const {
    if (std::isfinite(t) && t != 0.0) t += step;
  }
  void operator()(std::optional<double>& t) const {
    if (t) (*this)(*t);
  }
  template <class T, class Context>
  void operator()(std::optional<Job<T, Context>>& job) const {
    if (job) (*this)(job->started);
  }
};

}  // namespace tolvaran::agent
