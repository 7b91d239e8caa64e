// The daemon's side of route following: the view through which it reads the daemon and the probe
// set and tells them what changed, and the adoption of a confirmed VPN state.
#include <fmt/format.h>

#include <algorithm>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {

// ---- the route ----

class Daemon::FollowSide final : public FollowView {
 public:
  explicit FollowSide(Daemon& d) : d_(d) {}

  Machine& machine() override { return *d_.deps_.machine; }
  const std::optional<platform::Route>& route() const override { return d_.probes_.route(); }
  bool route_usable() const override { return d_.probes_.route_usable(); }
  void set_route_usable(bool usable) override { d_.probes_.set_route_usable(usable); }
  void route_changed(const platform::Route& seen, double now) override {
    d_.probes_.restart(*d_.probe_view(), RouteAsk::given(seen));
    d_.link_watch_network_changed(now);
    d_.speed_.due_at(now + SpeedChecks::after_change_s);
  }
  void route_present(double now) override { d_.close_no_route_event(now); }
  void route_missing(double now) override { d_.no_route_rule(now); }
  EgressTargets egress_targets() const override {
    EgressTargets targets;
    for (const InstrumentSlot& slot : d_.probes_.internet_slots()) {
      // Observed instruments and DNS ones are left out of the internet targets, and a slot without
      // a vetted address is passed over. The VPN state is thus judged only on the addresses
      // gathered here.
      if (slot.instrument.observed || slot.kind() == bench::Kind::dns) continue;
      if (const auto address = d_.probes_.vetted().address(slot.key())) targets.internet.emplace_back(slot.key(), *address);
    }
    for (const InstrumentSlot& slot : d_.probes_.edge_slots()) {
      if (const auto address = d_.probes_.vetted().address(slot.key())) targets.edge.emplace_back(slot.key(), *address);
    }
    targets.content = d_.probes_.content_host();
    return targets;
  }
  VpnCandidate router_route() const override {
    // The sighting stays empty because the probe set knows only the router's part;
    // RouteFollow::watch_vpn fills in the one it holds before comparing.
    return {std::nullopt, d_.probes_.router_via_tunnel(), d_.probes_.router_direct()};
  }

 private:
  Daemon& d_;
};

void Daemon::follow_route(double now) {
  FollowSide side(*this);
  follow_.follow(side, now);
}

// ---- tunnel and VPN ----

void Daemon::watch_vpn(double now) {
  FollowSide side(*this);
  if (const std::optional<VpnCandidate> next = follow_.watch_vpn(side)) adopt_vpn(*next, now);
}

void Daemon::adopt_vpn(const VpnCandidate& candidate, double now) {
  // A reference into follow_, which changes at adopt() below, so the log lines that name the old
  // interface have to come before that.
  const std::optional<vpn::Sighting>& held = follow_.sighting();
  if (!candidate.sighting && held) {
    daemon_log()->info("no longer measuring through the VPN ({})", held->iface);
  } else if (candidate.sighting) {
    const vpn::Sighting& s = *candidate.sighting;
    daemon_log()->info("measuring through a VPN: {} ({}), {} of {} probe route(s)", s.iface,
                   vpn::json_words(s.tunnel_type).word(s.tunnel_type), s.via.size(), s.probed);
  }
  if (candidate.router_via_tunnel != probes_.router_via_tunnel()) {
    daemon_log()->info("the router's own route {} the tunnel", candidate.router_via_tunnel ? "goes into" : "left");
  }
  // The old state's event is closed while follow_ still holds the old sighting; the new one is
  // opened at the end, from the sighting just adopted.
  close_vpn_event(now);
  reset_legs(now, now);
  follow_.adopt(candidate.sighting, now);
  vpn_exit_.forget();
  set_far_profile();
  // router_route() hands these values back as the held state. Were they not stored, watch_vpn
  // would find the same difference again and confirm it once more. They are set before the
  // restart, so the restarted probes start from the new state.
  probes_.set_router_route(candidate.router_via_tunnel, candidate.router_direct);
  // Without a route there is nothing to restart on. When one appears, follow() finds no held route
  // to match it and reports a change, which restarts the probes then.
  if (probes_.route()) {
    probes_.restart(*probe_view(), RouteAsk::given(probes_.route()));
    speed_.due_at(now + SpeedChecks::after_change_s);
  }
  if (follow_.sighting()) open_vpn_event(now);
}

// ---- calls into the parts that come later ----


}  // namespace tolvaran::agent
