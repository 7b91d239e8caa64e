// Thread: called only on the daemon's measuring thread.
// Away periods as a part of the daemon that owns them: the away watch seeded from the last
// heartbeat and the departure the previous run announced, the departure the power thread announces
// while running, the away periods and withdrawn announcements it finds, the time watching resumed
// after the last gap, and the heartbeat the next start reads.
//
// What an away period does to the rest of the daemon (the end of watching, the samples forgotten,
// the minute and bench cadences restarted) and what it stores go through an `AwayView`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/daemon/power/power_context.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/record/away.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::agent {

// The rest of the daemon as the away step sees it.
class AwayView {
 public:
  virtual ~AwayView() = default;

  virtual store::Store& store() = 0;
  virtual StateDir state_dir() const = 0;
  // Whether this computer is enrolled, and the days its queued lines are kept when it is.
  virtual bool enrolled() const = 0;
  virtual std::int64_t queue_days() const = 0;
  // Nothing watched from `from` to `to` claims to have been observed (the daemon's end of
  // watching, which resumes watching here at `to`).
  virtual void end_watching(double from, double to) = 0;
  // Back from an absence at `now`: every sample collected is forgotten and the minute and bench
  // cadences start again from now.
  virtual void back_at(double now) = 0;
};

class AwayPeriods {
 public:
  static constexpr double heartbeat_period_s = 10.0;
  // Connection events stay suppressed this long after a return.
  static constexpr double suppressed_s = 60.0;
  // How far back the sink accepts lines when not enrolled.
  static constexpr double unenrolled_horizon_s = 259200.0;

  // The last heartbeat stored and the departure the previous run announced (departure.json, which
  // stays until the step consumed it).
  void restore(std::optional<double> last_alive, std::optional<daemon_meta::Departed> announced);

  // ---- the tick step ----
  // The departure announced since the last tick (`taken`, from the power thread), the heartbeat at
  // wall time `now` and awake time `awake`, the away period or withdrawal it leads to, and the
  // heartbeat written every 10 s.
  void step(AwayView& view, const std::optional<Departure>& taken, double now, double awake);

  // ---- what other parts of the daemon tell ----
  // Watching resumes at `to` after a gap in it.
  void resume_watching(double to) { watching_since_ = to; }

  // ---- what it gives ----
  // When watching resumed after the last gap; none before any.
  std::optional<double> watching_since() const { return watching_since_; }
  // Watching resumed once the last gap ended and the 60 s after a return from an absence passed.
  bool watching_resumed(double now) const {
    return (!watching_since_ || *watching_since_ <= now) && now >= watch_.settled_at();
  }

  // Moves the time watching resumed and the last heartbeat with a clock step; the away watch puts
  // its own heartbeat on the new clock as it reads both clocks.
  void shift_wall(const WallShift& shift) {
    shift(watching_since_);
    shift(heartbeat_at_);
  }

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  away::AwayWatch watch_;
  std::optional<double> watching_since_;
  double heartbeat_at_ = -std::numeric_limits<double>::infinity();
  std::optional<daemon_meta::Departed> announced_;
};

}  // namespace tolvaran::agent
