// The daemon's side of the upload passes: the view through which they reach the enrolment, the
// sink and the plan, what an accepted answer hands to the version check, and the steps of the tick.
#include "tolvaran/agent/daemon/daemon.hpp"

namespace tolvaran::agent {

// Lets the upload passes work on the daemon without holding its parts: each call is forwarded to
// the enrolment, the sink dependency, the probes, the path or the updates. The four daemon steps
// build one on the stack and hand it to the passes for the length of that call. It keeps nothing
// but a reference to the daemon, so an answer that changes the enrolment or the sink is seen by
// the next call through the same view.
class Daemon::UploadSide final : public UploadView {
 public:
  explicit UploadSide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  const std::optional<std::string>& device_id() const override { return d_.enrolment_.device_id(); }
  const std::optional<std::string>& sink_url() const override { return d_.enrolment_.sink_url(); }
  SinkRef sink() const override { return d_.deps_.sink; }
  SinkRef connect(const std::string& url) override { return d_.deps_.connector->connect(url); }
  // The job takes its own copy of the identity and owns the sink reference and the lines, so it
  // does not depend on the enrolment staying as it was at sending.
  Receiver<UploadAnswer> send(SinkRef sink, UploadJob job) override {
    return d_.deps_.jobs->upload(std::move(sink), d_.enrolment_.identity().copy(), std::move(job));
  }
  bool leave_in_flight() const override { return d_.leave_in_flight(); }
  wire::CanUpdate can_update() override { return d_.can_update_word(); }
  // Version 0 goes out while the plan is unconfirmed, even if a plan with a higher number is
  // loaded.
  std::uint64_t plan_version() const override { return d_.probes_.plan_confirmed() ? d_.probes_.plan().version : 0; }
  std::optional<std::string> network_key() const override { return d_.network_key(); }

  void reached(partial::UploadReach reach, double now) override {
    d_.path_.note_upload(d_.network_.identity(), reach, now);
  }
  void removed(const wire::WireError& error, double now) override { d_.finish_leave_after_removal(error, now); }
  void version_refused(const wire::WireError::UpdateRequired& refusal) override { d_.updates_.refused(refusal); }
  void version_offered(const std::optional<wire::AgentVersion>& agent,
                       const std::optional<wire::InstallDirective>& install, double now) override {
    d_.updates_.offered(agent, install, now);
  }
  void take_plan(const wire::ProbeConfig& plan) override { d_.probes_.take(*d_.probe_view(), plan); }
  // The enrolment stores the address first. If that fails, the error goes back and the daemon
  // keeps its present client, so the stored address and the client in use do not part.
  std::expected<void, std::string> move_sink(const std::string& url) override {
    if (auto moved = d_.enrolment_.move_sink(url); !moved) return moved;
    d_.deps_.sink = d_.deps_.connector->connect(url);
    d_.replace_departure_sink();  // a sleep or shutdown is announced at the new address too
    return {};
  }

 private:
  Daemon& d_;
};

void Daemon::upload_step(double now) {
  UploadSide side(*this);
  uploads_.step(side, now);
}

// Starts a pass without first collecting an earlier answer, so it does nothing while a job is
// still held.
void Daemon::start_upload_pass(double now) {
  UploadSide side(*this);
  uploads_.start_pass(side, now);
}

void Daemon::upload_round(double now) {
  UploadSide side(*this);
  uploads_.round(side, now);
}

void Daemon::fill_sink_facts(tray::TraySnapshot& snap, live::LiveUpload& upload, double now) {
  UploadSide side(*this);
  uploads_.sink_facts(side, snap, upload, now);
}

}  // namespace tolvaran::agent
