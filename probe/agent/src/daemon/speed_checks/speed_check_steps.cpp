// The daemon's side of the speed checks: the view through which they read the network, the route,
// the legs and the own traffic, and the steps of the tick that hand them over.
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/platform/vpn_sighting.hpp"

namespace tolvaran::agent {

// Connects the daemon with its speed checks: the view answers their questions by forwarding to the
// daemon's members and keeps nothing but a reference to the daemon. The daemon's methods build one
// on the stack, pass it to speed_ for a single call and let it go, so speed_ must not hold on to
// it. Only the live display goes without the view and receives plain values. The answers are read
// at the moment of asking, so two calls within one step can differ if the step changed something
// between them.
class Daemon::SpeedSide final : public SpeedCheckView {
 public:
  explicit SpeedSide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  const wire::ContentCheckCfg& plan() const override { return d_.probes_.plan().content_check; }
  bool paused() const override { return d_.schedule_.paused(); }
  bool outage() const override { return d_.path_.outage(); }
  const std::optional<platform::Route>& route() const override { return d_.probes_.route(); }
  // Without a route the answer is no, whatever the flag says.
  bool route_usable() const override { return d_.probes_.route() && d_.probes_.route_usable(); }
  bool all_sends_refused() const override { return agent::all_sends_refused(d_.probes_); }
  std::optional<double> watching_since() const override { return d_.away_.watching_since(); }
  double busy_since() const override { return d_.minute_rows_.traffic().busy_since; }
  bool link_settled(double now, double settle_s) const override {
    // Only Wi-Fi has to settle, so another kind of route, or none, passes at once.
    if (!d_.probes_.route() || d_.probes_.route()->kind != platform::IfaceKind::wifi) return true;
    return d_.wifi_.settled(now, settle_s);
  }
  platform::Metered path_cost() override { return d_.deps_.machine->metered(); }
  std::optional<wire::Network> network() const override { return d_.network_record(); }
  bool identity_pending() const override { return d_.network_.candidate().has_value(); }
  std::optional<std::string> tunnel_in_use() const override { return d_.tunnel_in_use(); }
  std::optional<std::string> vpn_identity() const override { return d_.vpn_identity(); }
  std::optional<std::uint32_t> band_mhz() const override { return d_.link_record().band_mhz; }
  std::optional<double> last_band_change(double now) override { return d_.last_band_change(now); }
  SpeedCheckContext context(double now, bool asked) const override { return d_.speed_check_context(now, asked); }
  std::vector<std::vector<Sample>> internet_samples(double span, double now) const override {
    return d_.internet_samples(span, now);
  }
  void traced_address(const std::string& fingerprint, const wire::PublicAddr& addr) override {
    // The daemon is told of each traced address that arrives here; the log line depends on whether
    // network_ reports true for it.
    d_.public_addr_seen(addr);
    if (d_.network_.traced_address(fingerprint, addr)) daemon_log()->info("public address: {}", addr.ip);
  }
  std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan plan) override {
    return d_.deps_.checks->content_check(std::move(plan));
  }
  const std::string& speed_test_host() const override { return d_.config_.speed_test_host; }

 private:
  Daemon& d_;
};

void Daemon::panel_request(double now) {
  SpeedSide side(*this);
  speed_.panel_request(side, now);
}

void Daemon::speed_check_step(double now) {
  // One call both schedules and collects, so it has to go on while checks are disabled, or a
  // running job would never be taken in.
  SpeedSide side(*this);
  speed_.step(side, now);
}

std::vector<score::SpeedCheck> Daemon::speed_checks_here(double now) {
  SpeedSide side(*this);
  return speed_.history_here(side, now);
}

void Daemon::refresh_load_floor(double now) {
  SpeedSide side(*this);
  speed_.refresh_load_floor(side, now);
}

std::optional<std::string> Daemon::tunnel_in_use() const { return follow_.tunnel_in_use(); }

std::optional<std::string> Daemon::vpn_identity() const {
  const std::optional<std::string> tunnel = tunnel_in_use();
  if (!tunnel) return std::nullopt;
  // Borrows text from the address kept by network_, for the length of this call only.
  std::optional<std::string_view> exit;
  if (const auto& kept = network_.public_addr()) exit = kept->addr.ip;
  return vpn::identity(*tunnel, exit);
}

void Daemon::speed_check_live(live::LiveContent& content, StateWord state) const {
  // Left empty when nothing holds the checks, in which case speed_.live chooses between settling
  // and starting. The first match wins, so a pause hides an outage.
  std::optional<live::CheckWait> held;
  if (schedule_.paused()) {
    held = live::CheckWait::paused;
  } else if (path_.outage()) {
    held = live::CheckWait::outage;
  } else if (state == StateWord::no_route) {
    held = live::CheckWait::no_network;
  }
  speed_.live(content, network_record(), held);
}

}  // namespace tolvaran::agent
