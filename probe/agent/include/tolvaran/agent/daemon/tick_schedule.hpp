// Thread: called only on the daemon's measuring thread.
// The tick's own state as a part of the daemon: when the first tick ran, the pause the status item
// asked for and whether measuring is paused, and the last-run times of the cadences the tick keeps
// itself (the two-second pass, the minute row, the bench).
#pragma once

#include <optional>

#include "tolvaran/agent/daemon/wall_shift.hpp"

namespace tolvaran::agent {

// Last-run times of the cadences; 0 and −∞ both mean never, so each is due at the first tick.
struct Cadences {
  double two_second = 0.0;
  double minute = 0.0;
  double bench = 0.0;
};

// A cadence of period `period` is due when now − last ≥ period.
constexpr bool due(double now, double last, double period) { return now - last >= period; }

class TickSchedule {
 public:
  using Cadence = double Cadences::*;

  // The tick at `now` began; the first one is remembered.
  void tick_at(double now) {
    if (!first_tick_at_) first_tick_at_ = now;
  }
  std::optional<double> first_tick_at() const { return first_tick_at_; }

  // ---- the pause ----
  // The status item's latest ask: paused until then; none: not paused.
  void pause_asked(std::optional<double> until) { paused_until_ = until; }
  enum class PauseTurn { none, paused, resumed };
  // Whether measuring turns paused or resumed at `now`: paused while the asked time lies ahead.
  PauseTurn pause_turn(double now) {
    const bool pause = paused_until_.has_value() && *paused_until_ > now;
    if (pause == paused_) return PauseTurn::none;
    paused_ = pause;
    return paused_ ? PauseTurn::paused : PauseTurn::resumed;
  }
  bool paused() const { return paused_; }

  // ---- the cadences ----
  // Whether `cadence` of `period` seconds is due at `now`; a due one counts as run at `now`.
  bool take(Cadence cadence, double now, double period) {
    if (!due(now, last_.*cadence, period)) return false;
    last_.*cadence = now;
    return true;
  }
  // `cadence` starts again from `at` (the start, a return from an absence); never: due at once.
  void restart(Cadence cadence, double at) { last_.*cadence = at; }

  // Moves the first tick's time and the cadences' last-run times with a clock step.
  void shift_wall(const WallShift& shift) {
    shift(first_tick_at_);
    shift(last_.two_second);
    shift(last_.minute);
    shift(last_.bench);
  }

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  std::optional<double> first_tick_at_;
  bool paused_ = false;
  std::optional<double> paused_until_;
  Cadences last_;
};

}  // namespace tolvaran::agent
