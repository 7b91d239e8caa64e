// Thread: called only on the daemon's measuring thread.
// The recent points as a part of the daemon that owns its state: `recent.json` rewritten every
// 60 s, or every 5 s while the panel's heartbeat says that it is open, so an open panel draws a
// chart at most about 5 s old. It keeps when it last wrote and the heartbeat as last read; the
// daemon folds the samples only when a turn is due and hands the file over to be written.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/recent.hpp"

namespace tolvaran::agent {

class RecentPoints {
 public:
  static constexpr double rewrite_period_s = 60.0;
  static constexpr double open_period_s = 5.0;
  static constexpr double heartbeat_reread_s = 1.0;
  // The span of samples the file carries.
  static constexpr double span_s = 1800.0;

  explicit RecentPoints(StateDir state_dir) : state_dir_(std::move(state_dir)) {}

  // Whether the file is due at `now`: 60 s after the last turn, or 5 s while the panel is open.
  // A due turn counts as taken.
  bool take_turn(double now);
  // Writes the file atomically; a failed write is dropped and the next turn writes again.
  void write(const recent::RecentFile& file) const;
  // Whether the panel's heartbeat is fresh, read at most once a second; a reading dated after
  // `now` (a clock set back) is read again.
  bool panel_open(double now);

  void shift_wall(const WallShift& shift);

 private:
  StateDir state_dir_;
  double last_ = 0.0;  // the last turn; 0: never
  std::optional<std::pair<double, bool>> heartbeat_read_;  // when, and whether it was fresh
};

}  // namespace tolvaran::agent
