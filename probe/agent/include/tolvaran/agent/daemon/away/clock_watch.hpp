// Thread: called only on the daemon's measuring thread.
// The clock check at the start of every tick as a part of the daemon that owns its readings: the
// awake clock read once per tick, and what the two clocks showed since the previous tick. More
// than 6 s of awake time is a gap in watching (a sleep, a stall); otherwise a wall clock that moved
// more than 2 s apart from the awake clock was set. It keeps only the readings of the last tick,
// which are on the clock of that tick, so it has no stored time to move on a step.
#pragma once

#include <optional>
#include <utility>

namespace tolvaran::agent {

class ClockWatch {
 public:
  static constexpr double watch_gap_s = 6.0;
  static constexpr double wall_step_s = 2.0;

  // What the clocks showed since the previous tick.
  struct Finding {
    double wall_before = 0.0;    // the previous tick's wall time
    double gap = 0.0;            // awake seconds since it
    std::optional<double> step;  // the wall clock's step; none: a gap in watching
    friend bool operator==(const Finding&, const Finding&) = default;
  };

  // The readings of the tick at wall time `now` and awake time `awake`, compared with the previous
  // tick's (none at the first). The finding is kept until `take_finding`, and replaced by the next
  // reading.
  void read(double now, double awake);
  // This tick's wall-clock step, if it found one.
  std::optional<double> step() const { return finding_ ? finding_->step : std::nullopt; }
  // This tick's finding, handed over once.
  std::optional<Finding> take_finding() { return std::exchange(finding_, std::nullopt); }
  // The awake time of this tick.
  double awake_now() const { return awake_now_; }

 private:
  // The tests place what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  double awake_now_ = 0.0;
  std::optional<std::pair<double, double>> last_tick_;  // (wall, awake)
  std::optional<Finding> finding_;
};

}  // namespace tolvaran::agent
