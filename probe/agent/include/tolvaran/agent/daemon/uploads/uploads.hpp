// Thread: called only on the daemon's measuring thread.
// The upload passes as a part of the daemon that owns their state: the sink's limits and the batch
// size, when the next pass may start, the pass in flight on the "upload" worker, how an answer or
// a failure is applied (counts, acknowledgement, backoff, halving, the version pause, the sink's
// move to another address, the dashboard link), the failure counts the tray and live.json show,
// and the tray's cached sink facts.
//
// What a pass needs of the rest of the daemon (the enrolment and its sink, the plan, the leave in
// flight) and what an answer hands back to it (a removal, a plan, a newer version, an install
// directive) go through an `UploadView`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/daemon/job.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/partial.hpp"
#include "tolvaran/core/wire/plan.hpp"

namespace tolvaran::agent {

// The rest of the daemon as the upload passes see it.
class UploadView {
 public:
  virtual ~UploadView() = default;

  virtual store::Store& store() = 0;
  // The enrolment: both present when enrolled.
  virtual const std::optional<std::string>& device_id() const = 0;
  virtual const std::optional<std::string>& sink_url() const = 0;
  // The enrolled sink's client; none while not enrolled.
  virtual SinkRef sink() const = 0;
  // A client for another address of the sink; none when none can be made.
  virtual SinkRef connect(const std::string& url) = 0;
  // Starts the "upload" worker on `sink`, signing with this computer's identity.
  virtual Receiver<UploadAnswer> send(SinkRef sink, UploadJob job) = 0;
  virtual bool leave_in_flight() const = 0;
  // What the envelope says about updates.
  virtual wire::CanUpdate can_update() = 0;
  // The plan version the envelope names: the plan in force once this version confirmed it, else 0.
  virtual std::uint64_t plan_version() const = 0;
  // The network the sink's words for the tray must match.
  virtual std::optional<std::string> network_key() const = 0;

  // How far the last pass reached, for the partial-reach watch of the current network.
  virtual void reached(partial::UploadReach reach, double now) = 0;
  // The sink removed this computer: finish as a completed leave does.
  virtual void removed(const wire::WireError& error, double now) = 0;
  // A version pause that names the minimum version; the version check takes it from here.
  virtual void version_refused(const wire::WireError::UpdateRequired& refusal) = 0;
  // What an accepted answer carries for the version check and the self-update hand-over.
  virtual void version_offered(const std::optional<wire::AgentVersion>& agent,
                               const std::optional<wire::InstallDirective>& install, double now) = 0;
  // A plan the sink offered.
  virtual void take_plan(const wire::ProbeConfig& plan) = 0;
  // Keeps the enrolment at the sink's new address `url` and points the sink client and the
  // departure announcement there. The error is a sentence.
  virtual std::expected<void, std::string> move_sink(const std::string& url) = 0;
};

class Uploads {
 public:
  // The tray's four sink facts, read from the store.
  struct SinkSummary {
    std::optional<std::int64_t> last_upload_ts;
    std::optional<std::string> tenant;
    std::optional<std::string> badge;
    std::optional<std::string> dashboard_url;
    friend bool operator==(const SinkSummary&, const SinkSummary&) = default;
  };
  // The pass in flight: the queue ids sent (in queue order), the address tried when the batch
  // went to a pending sink move, and the dashboard token whose hash went with it.
  struct Context {
    std::vector<std::int64_t> ids;
    std::optional<std::string> trial;
    std::optional<std::string> token;
  };
  // An address the sink named as its own, and the earliest time to try it.
  struct SinkMove {
    std::string url;
    double try_at = 0.0;
  };

  static constexpr double first_retry_backoff_s = 5.0;

  // ---- restore and enrolment ----
  // The limits, failure counts, dropped lines, upload start (when enrolled) and version pause as
  // the store keeps them; a value that does not read takes its default.
  void restore(store::Store& store, bool enrolled);
  // The sink's limits: the batch size starts again from their most lines.
  void take_limits(const wire::UploadLimits& limits);
  // An enrolment learnt while running: lines measured before `from` are not sent, and the next
  // pass may start at once.
  void enrolled_from(store::Store& store, std::int64_t from);
  // What finishing a leave does: no pass in flight, no pending move, the limits, counts, delays
  // and flags of a computer that never uploaded; the meta values written are forgotten.
  void forget();

  // ---- the step of the tick ----
  // Looks at the pass in flight, then starts one when due.
  void step(UploadView& view, double now);
  // Starts a pass when one is due: enrolled, nothing in flight, past the hold-off and the interval.
  void start_pass(UploadView& view, double now);
  // Looks at the pass in flight without waiting and applies its answer, failure or time-out.
  void round(UploadView& view, double now);

  // ---- what other parts of the daemon tell ----
  // The sink refuses this version (an upload or the version check): uploads pause for a day.
  void version_pause(store::Store& store, std::string_view text, double now);
  // Removes the queued lines measured before the upload start (none without one).
  void drop_pre_enrolment_lines(store::Store& store);
  // No hold-off before the next pass, and the transient retry delay back at its start.
  void reset_backoff();
  // A transient failure: the next pass waits the backoff with a jitter of up to half of it, and
  // the backoff doubles up to 300 s.
  void retry_after_error(std::string_view sentence, double now);
  // Writes a meta key unless the value equals the one last written through here; a failed write
  // is dropped silently and leaves the remembered value as it was.
  void meta_set_if_changed(store::Store& store, std::string_view key, std::string_view value);

  // ---- what they give ----
  // The four facts, reused for 60 s (and not before the time they were read) while the store's
  // generation stays the same.
  SinkSummary sink_summary(store::Store& store, double now);
  // Forgets the cached facts, so that the next `sink_summary` reads the store.
  void drop_sink_summary() { summary_.reset(); }
  // The sink facts and upload state that the tray snapshot and live.json show.
  void sink_facts(UploadView& view, tray::TraySnapshot& snap, live::LiveUpload& upload, double now);
  // The failure counts live.json shows.
  void live(live::LiveUpload& upload) const;
  // The sink refused this version: uploads are paused until an accepted answer.
  bool incompatible() const { return incompatible_; }
  bool in_flight() const { return job_.has_value(); }

  // Moves every kept wall time with a clock step; a pass in flight keeps the time it has left.
  void shift_wall(const WallShift& shift);

 private:
  // The tests read and place what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  // The dashboard token waiting to be registered: meta `dashboard_pending` when it has exactly 32
  // characters, else none (also on a store error).
  static std::optional<std::string> pending_dashboard_token(store::Store& store);
  void failure_state(store::Store& store, bool reachable, double now);
  void sink_move_failed(std::string_view sentence, double now);
  // The parts of applying an answer.
  void apply_error(UploadView& view, const wire::WireError& error, const Context& context, double now);
  void apply_answer(UploadView& view, const wire::IngestResponse& answer, const Context& context, double now);
  bool try_sink_move(UploadView& view, const wire::IngestResponse& answer, const std::string& trial, double now);
  void sink_named(UploadView& view, const std::string& named, double now);
  void dashboard_answer(UploadView& view, const std::optional<wire::OpenDashboardLink>& word,
                        const std::optional<std::string>& sent);

  wire::UploadLimits limits_;
  std::uint64_t batch_lines_ = limits_.max_lines;
  std::uint32_t failures_ = 0;
  std::optional<double> failing_since_;
  std::uint64_t dropped_lines_ = 0;
  std::optional<std::int64_t> from_ts_;
  bool incompatible_ = false;
  bool revoked_ = false;
  double last_pass_at_ = 0.0;
  double retry_not_before_ = 0.0;
  double retry_backoff_s_ = first_retry_backoff_s;
  std::optional<std::string> error_;  // the last failure's sentence, for the tray
  std::optional<wire::NowOn> now_on_;  // the sink's words for the tray
  std::optional<SinkMove> pending_move_;
  std::optional<Job<UploadAnswer, Context>> job_;
  std::map<std::string, std::string, std::less<>> meta_written_;
  struct SummaryKept {
    std::int64_t generation = 0;
    double at = 0.0;
    SinkSummary value;
  };
  std::optional<SummaryKept> summary_;
};

}  // namespace tolvaran::agent
