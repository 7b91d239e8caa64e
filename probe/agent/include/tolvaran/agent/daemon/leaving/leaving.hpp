// Thread: called only on the daemon's measuring thread.
// Leaving the sink as a part of the daemon that owns its state: the leave request file and the
// status item's ask, the leave in flight on the "leave" worker, how a leave ends (the local part,
// the outcome for the asker, the sink's removal record), and the removal record kept in meta.
//
// What a leave needs of the rest of the daemon (the enrolment and its sink, the status item), and
// the reset of every other part once this computer left, go through a `LeaveView`.
#pragma once

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/daemon/job.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/leave/leave.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/leave.hpp"

namespace tolvaran::agent {

// The rest of the daemon as a leave sees it.
class LeaveView {
 public:
  virtual ~LeaveView() = default;

  virtual store::Store& store() = 0;
  virtual StateDir state_dir() const = 0;
  // The enrolment: both present when enrolled.
  virtual const std::optional<std::string>& device_id() const = 0;
  virtual const std::optional<std::string>& sink_url() const = 0;
  // The enrolled sink's client; none while not enrolled.
  virtual SinkRef sink() const = 0;
  // Starts the "leave" worker on `sink` for `device_id`, signing with this computer's identity.
  virtual Receiver<LeaveResult> send(SinkRef sink, const std::string& device_id) = 0;
  // The status item: its leave ask (taken once), its leaving flag, the outcome for its dialog.
  virtual bool take_tray_ask() = 0;
  virtual void set_leaving(bool leaving) = 0;
  virtual void tray_outcome(const leave::Outcome& outcome) = 0;
  // This computer left: every other part forgets the enrolment.
  virtual void forget_enrolment(double now) = 0;
};

class Leaving {
 public:
  // The sink's removal record of a computer that is not enrolled (meta "removed"); an enrolled
  // computer deletes it.
  void restore(store::Store& store, bool enrolled);

  // ---- the steps of the tick ----
  // Looks at the leave in flight without waiting and ends it when it ended.
  void poll(LeaveView& view, double now);
  // While no leave is in flight: the request file every 2 s, then the status item's ask, looked at
  // every tick the file gave none, so the leaving flag it set is never published away.
  void requests(LeaveView& view, double now);

  // ---- what other parts of the daemon tell ----
  // The sink answered that it removed this computer: finish as a completed leave does; a leave in
  // flight is abandoned and its asker answered by this same finish.
  void removed(LeaveView& view, const wire::WireError& error, double now);
  // Keeps the sink's removal record in meta "removed" (unless the stored text is equal), or
  // deletes it.
  void note_removal(store::Store& store, const std::optional<leave::Removal>& record);

  // ---- what it gives ----
  bool in_flight() const { return job_.has_value(); }
  const std::optional<leave::Removal>& removal() const { return removal_; }

  // Moves every kept wall time with a clock step; a leave in flight keeps the time it has left.
  void shift_wall(const WallShift& shift);

 private:
  // The tests read and place what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  // Writes "leaving" for the asker, sets the status item's leaving flag and starts the "leave"
  // worker (without a sink client, finishes at once as Unreached); not enrolled, answers
  // "not-enrolled".
  void start(LeaveView& view, const LeaveAsker& asker, double now);
  // Ends a leave at `now` with the sink's answer: the local part and, when it succeeds, every
  // other part of the daemon made unenrolled.
  void finish(LeaveView& view, const LeaveAsker& asker, const LeaveResult& result, double now);
  void finish(LeaveView& view, const LeaveAsker& asker, const LeaveAnswer& answer, double now);
  // Writes leave-result.json; the status item's own ask also gets the outcome for its dialog.
  static void deliver(LeaveView& view, const LeaveAsker& asker, const leave::Outcome& outcome);

  std::optional<Job<LeaveResult, LeaveAsker>> job_;
  double last_request_file_ = -std::numeric_limits<double>::infinity();
  std::optional<leave::Removal> removal_;
};

}  // namespace tolvaran::agent
