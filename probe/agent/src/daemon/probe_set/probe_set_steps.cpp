// The daemon's side of the probe set: the view through which it reads the daemon and tells it the
// probes restarted, the forgetting of the probe plan, and the bench's pace.
#include "tolvaran/agent/daemon/daemon.hpp"

namespace tolvaran::agent {
namespace {

constexpr double bench_period_s = 60.0;

}  // namespace

// ---- the probe set ----

class Daemon::ProbeSide final : public ProbeSetView {
 public:
  explicit ProbeSide(Daemon& d) : d_(d) {}

  Machine& machine() override { return *d_.deps_.machine; }
  ProbeSpawner& spawner() override { return *d_.deps_.spawner; }
  store::Store& store() override { return d_.store_; }
  double wall() override { return d_.deps_.clock->wall(); }
  const std::string& speed_test_host() const override { return d_.config_.speed_test_host; }
  void probes_restarted(double at) override { d_.reset_legs(at, at); }

 private:
  Daemon& d_;
};

std::unique_ptr<ProbeSetView> Daemon::probe_view() { return std::make_unique<ProbeSide>(*this); }

void Daemon::forget_probe_plan() {
  ProbeSide side(*this);
  probes_.forget(side, probe_config_for_anchor(config_));
}

void Daemon::bench_step(double now) {
  if (!schedule_.take(&Cadences::bench, now, bench_period_s)) return;
  probes_.repace(now);
}

}  // namespace tolvaran::agent
