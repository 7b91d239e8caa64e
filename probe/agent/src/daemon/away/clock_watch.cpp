// The clock watch's reading each tick: a gap in watching, or a step of the wall clock.
#include "tolvaran/agent/daemon/away/clock_watch.hpp"

#include <cmath>

namespace tolvaran::agent {

void ClockWatch::read(double now, double awake) {
  awake_now_ = awake;
  finding_.reset();
  const std::optional<std::pair<double, double>> previous = std::exchange(last_tick_, std::pair{now, awake});
  if (!previous) return;
  const auto [wall_before, awake_before] = *previous;
  const double gap = awake - awake_before;
  if (gap > watch_gap_s) {
    finding_ = Finding{wall_before, gap, std::nullopt};
    return;
  }
  const double step = (now - wall_before) - gap;
  if (std::fabs(step) <= wall_step_s) return;
  finding_ = Finding{wall_before, gap, step};
}

}  // namespace tolvaran::agent
