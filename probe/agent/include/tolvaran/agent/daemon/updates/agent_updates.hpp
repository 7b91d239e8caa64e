// Thread: called only on the daemon's measuring thread.
// The version check and the self-update hand-over as a part of the daemon that owns their state:
// the update notice (kept in meta, shown in the tray and live.json) with its vetted links, the
// check in flight on the "version-check" worker, what an upload answer or a version pause named,
// the automatic-update bookkeeping and the sink's install directive, a person's ask (the status
// item or an update request file) with its answer, the updater this agent started, the reading of
// the updater's verdict and the line the tray shows about it.
//
// What they need of the rest of the daemon (the enrolment and its sink, this program, the upload
// pause, the desktop notices, the speed check running) goes through an `UpdateView`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/daemon/job.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/deps/this_program.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/core/wire/updateask.hpp"

namespace tolvaran::agent {

// The rest of the daemon as the version check and the self-update see it.
class UpdateView {
 public:
  virtual ~UpdateView() = default;

  virtual store::Store& store() = 0;
  virtual StateDir state_dir() const = 0;
  // The enrolment: both present when enrolled.
  virtual const std::optional<std::string>& device_id() const = 0;
  virtual const std::optional<std::string>& sink_url() const = 0;
  // The enrolled sink's client; none while not enrolled.
  virtual SinkRef sink() const = 0;
  // Starts the "version-check" worker on `sink`.
  virtual Receiver<VersionAnswer> ask_version(SinkRef sink, VersionQuery query) = 0;
  // The running program: the updater beside it, its executable and its arguments.
  virtual const ThisProgram& program() const = 0;
  // The status item's "update now", taken once.
  virtual bool take_update_now() = 0;
  // The sink refuses this version: uploads pause.
  virtual void version_pause(std::string_view text, double now) = 0;
  // Uploads are paused because the sink refused this version.
  virtual bool uploads_refused() const = 0;
  virtual void notify(const std::string& title, const std::string& body, double now) = 0;
  virtual bool speed_check_running() const = 0;
  // When watching resumed after the last gap; none without one.
  virtual std::optional<double> watching_since() const = 0;
};

class AgentUpdates {
 public:
  // A person's update whose updater this agent started.
  struct HandUpdate {
    std::string version;
    double started = 0.0;
  };
  // "Updated to {}" after an installed result, and when it was read.
  struct RecentUpdate {
    std::string text;
    double at = 0.0;
  };

  // ---- restore and enrolment ----
  // The stored notice with its links vetted again against the enrolled sink `sink_url` (empty:
  // not enrolled), and the automatic-update bookkeeping; a value that does not read is left out.
  void restore(store::Store& store, std::string_view sink_url);
  // What finishing a leave does: the check in flight goes, and the notice and what the check
  // remembers of it are forgotten.
  void forget();

  // ---- the steps of the tick ----
  // The update request file, every 2 s: taken, answered "checking" (or "installing" while a hand
  // update runs) and acted on as a person's ask.
  void request_file(UpdateView& view, double now);
  // What an upload answer or a version pause named; then a check when one is due (at start and
  // every 6 hours), else a look at the check in flight.
  void step(UpdateView& view, double now);
  // The recovery cleanup, the status item's ask, the updater's verdict and, at most every 30 s,
  // the automatic decision.
  void install_step(UpdateView& view, double now);

  // ---- the version check ----
  // Collects a pending answer; unless a check is still out, starts one (enrolled only) and takes
  // an answer that came at once.
  void start_check(UpdateView& view, double now);
  // Takes the check's answer, if any, without waiting.
  void check(UpdateView& view, double now);
  // A newer-version record from the sink: the notice with its links vetted, announced once in
  // the log and written to meta when it changed.
  void take_version(UpdateView& view, const wire::AgentVersion& version, double now);

  // ---- what the upload passes tell ----
  // An accepted answer's newer version (taken at the next step) and install directive. A "now"
  // directive for a request not yet handled makes the check due, unless a newer version is
  // already named or a check ran in the last minute.
  void offered(const std::optional<wire::AgentVersion>& agent, const std::optional<wire::InstallDirective>& install,
               double now);
  // A version pause that names the minimum version: taken as a newer version at the next step.
  void refused(const wire::WireError::UpdateRequired& refusal) { refusal_ = refusal; }

  // ---- what they give ----
  // "off" when updates are turned off here, "unattended" when the updater can install them,
  // else "notify".
  wire::CanUpdate can_update(UpdateView& view) const;
  const std::optional<update::UpdateNotice>& notice() const { return notice_; }
  // The tray's line about the agent's own update: "Updating to {}…" for 20 minutes after a
  // person's update began, else the last update's message for 24 hours after it; none otherwise.
  std::optional<std::string> tray_text(double now) const;

  // Moves every kept wall time with a clock step; a check in flight keeps the time it has left.
  void shift_wall(const WallShift& shift);

  // `weblaunch::keep_sink_link` with the enrolled sink's address (empty: not enrolled).
  static std::optional<std::string> keep_link_on_sink(std::string_view sink, std::vector<std::string>& refusals,
                                                      std::string_view label, const std::optional<std::string>& fresh,
                                                      const std::optional<std::string>& kept);

 private:
  // The tests read and place what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  bool self_update_possible(UpdateView& view) const;
  void read_result(UpdateView& view, double now);
  void automatic_decision(UpdateView& view, double now);
  // A person's ask (the status item or a request): the updater started when a newer version is
  // known, else a check asked of the sink.
  void asked(UpdateView& view, double now);
  // The end of the check a person's ask waits for.
  void check_answered(UpdateView& view, bool sink_answered, double now);
  // Writes update-answer.json for the pending request; true when one was pending.
  bool answer_request(UpdateView& view, updateask::State state, std::optional<std::string> version,
                      std::string message, double now);
  static void record_event(store::Store& store, double at, Severity severity, std::string_view detail);

  // ---- the notice ----
  std::optional<update::UpdateNotice> notice_;
  std::optional<std::int64_t> notice_written_ts_;  // `checked_ts` of the notice last written to meta
  std::optional<std::string> announced_version_;   // the newer version last announced in the log
  std::string link_refusals_;                      // the last refusal text about the notice's links
  // ---- the check ----
  double last_check_ = 0.0;
  std::optional<Job<VersionAnswer>> check_;
  std::optional<wire::AgentVersion> offered_;
  std::optional<wire::WireError::UpdateRequired> refusal_;
  // ---- the hand-over ----
  autoupdate::State auto_state_;
  std::optional<wire::InstallDirective> directive_;
  double last_request_file_ = -std::numeric_limits<double>::infinity();
  std::optional<std::string> request_id_;  // the update request taken last, not finally answered
  std::optional<double> person_check_;     // a person's ask waits for a version check (since)
  std::optional<HandUpdate> hand_;
  std::optional<RecentUpdate> recent_;
  double last_install_look_ = 0.0;
  bool recovery_cleaned_ = false;
};

}  // namespace tolvaran::agent
