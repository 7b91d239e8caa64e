// The daemon's side of connecting from the panel: the view through which the sign-in and the
// enrolment read the daemon and start their workers; a finished enrolment is reread at once.
#include <utility>

#include "tolvaran/agent/daemon/daemon.hpp"

namespace tolvaran::agent {

class Daemon::ConnectSide final : public ConnectView {
 public:
  explicit ConnectSide(Daemon& d) : d_(d) {}

  StateDir state_dir() const override { return d_.state_dir_; }
  const std::optional<std::string>& device_id() const override { return d_.enrolment_.device_id(); }
  const std::optional<std::string>& sink_url() const override { return d_.enrolment_.sink_url(); }
  bool leave_in_flight() const override { return d_.leave_in_flight(); }
  const std::vector<brand::HomeService>& home_services() const override { return d_.home_services_; }
  Receiver<enrol::EnrolResult> enrol(enrol::EnrolJob job) override { return d_.deps_.jobs->enrol(std::move(job)); }
  Receiver<PairResult> pair(std::string home_service, std::string secret, wire::ClientOptions options) override {
    return d_.deps_.jobs->pair(std::move(home_service), std::move(secret), std::move(options));
  }
  void enrolled(double now) override {
    d_.enrolment_.reloaded(now);
    d_.reload_enrolment(now);
  }

 private:
  Daemon& d_;
};

void Daemon::connect_steps(double now) {
  ConnectSide side(*this);
  connect_.step(side, now);
}

}  // namespace tolvaran::agent
