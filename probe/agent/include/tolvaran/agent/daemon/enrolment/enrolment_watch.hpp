// Thread: called only on the daemon's measuring thread.
// The enrolment as a part of the daemon that owns it: this computer's identity, the device id and
// sink address the sink gave it, and the reread of identity.json that finds an enrolment made
// elsewhere (the command line, the status item's dialog, the "enrol" worker): when the status item
// asks, and every 10 s while not enrolled.
//
// What an enrolment taken while running sets up elsewhere (the sink client, the plan, the upload
// start, the departure sink) is the daemon's, which asks here first whether there is one.
#pragma once

#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::agent {

class EnrolmentWatch {
 public:
  static constexpr double unenrolled_reload_s = 10.0;

  explicit EnrolmentWatch(identity::Identity identity);

  bool enrolled() const { return device_id_.has_value() && sink_url_.has_value(); }
  const identity::Identity& identity() const { return identity_; }
  // Both present when enrolled.
  const std::optional<std::string>& device_id() const { return device_id_; }
  const std::optional<std::string>& sink_url() const { return sink_url_; }

  // ---- the tick step ----
  // Whether identity.json is reread now: the status item asked, or 10 s passed since the last
  // reread while not enrolled. A yes counts as the reread at `now`.
  bool reload_due(bool asked, double now);
  // A reread made at `now` outside the tick step (a finished enrolment from the panel): the next
  // timed one comes 10 s later.
  void reloaded(double now) { last_reload_ = now; }
  // Rereads identity.json from `state_dir` while not enrolled; true when it holds an enrolment,
  // which is taken. Already enrolled: false and nothing read. A read failure is logged.
  bool reload(const StateDir& state_dir);

  // ---- what other parts of the daemon tell ----
  // The sink named a new address: kept in identity.json, then taken. The error is a sentence; the
  // address held stays the old one on an error.
  std::expected<void, std::string> move_sink(const std::string& url);
  // This computer left: a fresh identity from `state_dir` (the old one stays held when none can be
  // made yet, and the next start makes it), no device id and no sink; the next timed reread comes
  // 10 s after `now`.
  void forget(const StateDir& state_dir, double now);

  // Moves the last reread's time with a clock step.
  void shift_wall(const WallShift& shift) { shift(last_reload_); }

 private:
  // The tests read and place what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  identity::Identity identity_;
  std::optional<std::string> device_id_;
  std::optional<std::string> sink_url_;
  double last_reload_ = -std::numeric_limits<double>::infinity();
};

}  // namespace tolvaran::agent
