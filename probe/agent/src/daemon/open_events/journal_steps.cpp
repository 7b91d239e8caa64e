// The daemon's steps for the legs and the journal: the path watches' steps with the view through
// which they read the daemon, no route, VPN and hotspot events, the rows of the captive portal
// and of part of the internet unreachable, and closing every network event at once.
#include <algorithm>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/record/fingerprint.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/platform/vpn.hpp"

namespace tolvaran::agent {
namespace {

constexpr double no_route_after_s = 4.0;

}  // namespace

// ---- the path watches ----

class Daemon::PathSide final : public PathView {
 public:
  explicit PathSide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  CheckRunner& checks() override { return *d_.deps_.checks; }
  const std::string& speed_test_host() const override { return d_.config_.speed_test_host; }
  const ProbeSet& probes() const override { return d_.probes_; }
  OpenEvents& events() override { return d_.events_; }
  double awake_now() const override { return d_.clocks_.awake_now(); }
  bool paused() const override { return d_.schedule_.paused(); }
  bool wifi_associated() const override { return d_.wifi_associated(); }
  bool watching_resumed(double now) const override { return d_.watching_resumed(now); }
  std::optional<double> watching_since() const override { return d_.away_.watching_since(); }
  std::optional<std::string> network() const override { return d_.network_.identity(); }
  void public_addr_read(const wire::PublicAddr& addr, double now) override { d_.take_public_addr(addr, now); }

 private:
  Daemon& d_;
};

void Daemon::refused_sends(double) {
  PathSide side(*this);
  path_.refused_sends(side);
}

void Daemon::legs_and_outages(double now) {
  PathSide side(*this);
  path_.legs_and_outages(side, now);
}

void Daemon::failing_lookups(double now) {
  PathSide side(*this);
  path_.failing_lookups(side, now);
}

void Daemon::reach_checks(double now) {
  PathSide side(*this);
  path_.reach_checks(side, now);
}

void Daemon::part_unreachable(double now) {
  PathSide side(*this);
  path_.part_unreachable(side, now);
}

void Daemon::reset_legs(double withdrawal, double) { path_.reset_legs(store_, withdrawal); }

void Daemon::set_far_profile() { path_.set_profiles(events_.tether_label().has_value(), follow_.sighting().has_value()); }

// ---- no route ----

void Daemon::no_route_rule(double now) {
  const std::optional<double>& lost_since = follow_.lost_since();
  if (events_.no_route_open() || !follow_.route_lost() || !lost_since || !probes_.route()) return;
  if (probes_.route()->kind == platform::IfaceKind::wifi) return;  // the Wi-Fi link watch journals the loss
  if (!watching_resumed(now) || now - *lost_since < no_route_after_s) return;
  events_.open_no_route(store_, std::max(*lost_since, away_.watching_since().value_or(*lost_since)));
}

void Daemon::close_no_route_event(double now) { events_.close_no_route(store_, now); }

// ---- VPN and hotspot ----

void Daemon::open_vpn_event(double now) {
  const std::optional<vpn::Sighting>& sighting = follow_.sighting();
  if (!sighting || events_.vpn()) return;
  events_.open_vpn(store_, sighting->detail(), now);
}

void Daemon::close_vpn_event(double now) {
  // The interval is kept for the minute rows and speed checks whether or not the store took its
  // row: they name the tunnel they measured through, not the journal's.
  if (const auto& sighting = follow_.sighting()) {
    const double start = events_.vpn() ? events_.vpn()->opened : follow_.since();
    minute_rows_.vpn_ended(VpnInterval{sighting->wire(whole_seconds(follow_.since())), start, std::max(now, start)});
  }
  events_.close_vpn(store_, now);
}

void Daemon::watch_tether(double now) {
  const std::optional<platform::IpAddr> gateway = probes_.route() ? probes_.route()->gateway : std::nullopt;
  const std::optional<fingerprint::Tether> hotspot =
      gateway ? fingerprint::tether_from_gateway(gateway->text()) : std::nullopt;
  if (events_.tether(store_, hotspot ? std::optional<std::string>(hotspot->label) : std::nullopt, now)) {
    set_far_profile();
  }
}

// ---- all at once ----

void Daemon::end_watching(double from, double to) {
  reset_link_watch(from);
  reset_legs(from, to);
  close_network_events(from);
  away_.resume_watching(to);
  minute_rows_.forget_vpn();
}

void Daemon::close_network_events(double at) {
  close_vpn_event(at);
  events_.close_tether(store_, at);
  PathSide side(*this);
  path_.end_watching(side, at);
  events_.withdraw_no_route(store_, at);
  follow_.watching_ended();
  events_.restart_part_pass();
}

}  // namespace tolvaran::agent
