// Leaving the sink inside the daemon: the request file and the tray's ask, the "leave" worker,
// its poll, the end of a leave (also the upload pass's end for a removed device), the removal
// record and the outcome for the asker; with the daemon's side of it and the reset of every part
// of the daemon once this computer left.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {

Receiver<LeaveResult> SinkJobs::leave(SinkRef sink, identity::Identity identity, std::string device_id) {
  return start<LeaveResult>(SinkJob::leave, [sink = std::move(sink), identity = std::move(identity),
                                             device_id = std::move(device_id)]() -> LeaveResult {
    return sink->leave(identity, device_id);
  });
}

class Daemon::LeaveSide final : public LeaveView {
 public:
  explicit LeaveSide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  StateDir state_dir() const override { return d_.state_dir_; }
  const std::optional<std::string>& device_id() const override { return d_.enrolment_.device_id(); }
  const std::optional<std::string>& sink_url() const override { return d_.enrolment_.sink_url(); }
  SinkRef sink() const override { return d_.deps_.sink; }
  Receiver<LeaveResult> send(SinkRef sink, const std::string& device_id) override {
    return d_.deps_.jobs->leave(std::move(sink), d_.enrolment_.identity().copy(), device_id);
  }
  bool take_tray_ask() override { return d_.tray_->take_leave(); }
  void set_leaving(bool leaving) override { d_.tray_->set_leaving(leaving); }
  void tray_outcome(const leave::Outcome& outcome) override { d_.tray_->put_leave_outcome(outcome); }
  void forget_enrolment(double now) override { d_.forget_enrolment(now); }

 private:
  Daemon& d_;
};

void Daemon::poll_leave_worker(double now) {
  LeaveSide side(*this);
  leaving_.poll(side, now);
}

void Daemon::leave_requests(double now) {
  LeaveSide side(*this);
  leaving_.requests(side, now);
}

void Daemon::finish_leave_after_removal(const wire::WireError& error, double now) {
  LeaveSide side(*this);
  leaving_.removed(side, error, now);
}

void Daemon::forget_enrolment(double now) {
  // 1 and 4. The upload in flight and the pending sink move are dropped (their late answers go
  // with their receivers), and the upload state is that of a computer that never uploaded.
  uploads_.forget();
  // 2 and 6. A fresh identity: device id and sink URL are none from here on; the periodic reload
  // of an unenrolled daemon comes 10 s from now.
  enrolment_.forget(state_dir_, now);
  // 3. No sink client; no departure is announced to a sink any more.
  deps_.sink.reset();
  replace_departure_sink();  // none: not enrolled any more
  // 5. The update notice and what the version check remembers of it; the check in flight goes.
  updates_.forget();
  // 7. Fingerprints were salted with the old identity's salt: the network identity, the
  // same-network pairs and the pending same-network check are forgotten, so the next adoption is
  // a first one and journals no network change.
  network_.forget(store_);
  // 8. The unenrolled pool plan.
  forget_probe_plan();
  refresh_load_floor(now);
  schedule_.restart(&Cadences::two_second, never);
}

}  // namespace tolvaran::agent
