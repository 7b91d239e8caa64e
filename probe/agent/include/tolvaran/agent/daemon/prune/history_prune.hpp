// Thread: called only on the daemon's measuring thread.
// The hourly prune as a part of the daemon that owns its cadence: the history keeps its days, the
// upload queue its days, and a computer that is not enrolled keeps at most a bounded number of
// queued lines, its oldest dropped first.
#pragma once

#include <cstdint>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::agent {

// How many queued lines a computer that is not enrolled keeps.
inline constexpr std::int64_t unenrolled_queue_keep = 6320;
// Days of queued lines kept when not enrolled.
inline constexpr std::int64_t unenrolled_queue_days = 3;

// What a prune keeps: the history's days, the queue's days when enrolled, and whether it is.
struct PruneTerms {
  std::int64_t history_days = 7;
  std::int64_t queue_days = 7;
  bool enrolled = false;
};

class HistoryPrune {
 public:
  static constexpr double period_s = 3600.0;

  // Prunes when an hour has passed since the last prune (the first look prunes). Store failures
  // are logged; the next hour tries again.
  void step(store::Store& store, const PruneTerms& terms, double now);

  void shift_wall(const WallShift& shift) { shift(last_); }

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  double last_ = 0.0;
};

}  // namespace tolvaran::agent
