// The daemon's side of the version check and the self-update hand-over: the view through which
// they reach the enrolment, the sink, this program, the uploads and the notices, and the steps of
// the tick that hand them over.
#include "tolvaran/agent/daemon/daemon.hpp"

namespace tolvaran::agent {

class Daemon::UpdateSide final : public UpdateView {
 public:
  explicit UpdateSide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  StateDir state_dir() const override { return d_.state_dir_; }
  const std::optional<std::string>& device_id() const override { return d_.enrolment_.device_id(); }
  const std::optional<std::string>& sink_url() const override { return d_.enrolment_.sink_url(); }
  SinkRef sink() const override { return d_.deps_.sink; }
  Receiver<VersionAnswer> ask_version(SinkRef sink, VersionQuery query) override {
    return d_.deps_.jobs->version_check(std::move(sink), std::move(query));
  }
  const ThisProgram& program() const override { return *d_.deps_.program; }
  bool take_update_now() override { return d_.tray_->take_update_now(); }
  void version_pause(std::string_view text, double now) override { d_.uploads_.version_pause(d_.store_, text, now); }
  bool uploads_refused() const override { return d_.uploads_.incompatible(); }
  void notify(const std::string& title, const std::string& body, double now) override {
    d_.notices_.send(title, body, now);
  }
  bool speed_check_running() const override { return d_.speed_check_running(); }
  std::optional<double> watching_since() const override { return d_.away_.watching_since(); }

 private:
  Daemon& d_;
};

void Daemon::update_request(double now) {
  UpdateSide side(*this);
  updates_.request_file(side, now);
}

void Daemon::version_step(double now) {
  UpdateSide side(*this);
  updates_.step(side, now);
}

void Daemon::auto_update(double now) { install_step(now); }

void Daemon::start_version_check(double now) {
  UpdateSide side(*this);
  updates_.start_check(side, now);
}

void Daemon::version_check(double now) {
  UpdateSide side(*this);
  updates_.check(side, now);
}

void Daemon::install_step(double now) {
  UpdateSide side(*this);
  updates_.install_step(side, now);
}

wire::CanUpdate Daemon::can_update_word() {
  UpdateSide side(*this);
  return updates_.can_update(side);
}

}  // namespace tolvaran::agent
