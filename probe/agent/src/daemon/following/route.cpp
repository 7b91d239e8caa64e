// The daemon's side of the probe set, of route following and of the network identity: the views
// through which they read the daemon and the probe set and tell them what changed, the adoption of a confirmed VPN state, and the
// public address handed over by the reach check.
#include <fmt/format.h>

#include <algorithm>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/record/fingerprint.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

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

// ---- the route ----

class Daemon::FollowSide final : public FollowView {
 public:
  explicit FollowSide(Daemon& d) : d_(d) {}

  Machine& machine() override { return *d_.deps_.machine; }
  const std::optional<platform::Route>& route() const override { return d_.probes_.route(); }
  bool route_usable() const override { return d_.probes_.route_usable(); }
  void set_route_usable(bool usable) override { d_.probes_.set_route_usable(usable); }
  void route_changed(const platform::Route& seen, double now) override {
    ProbeSide side(d_);
    d_.probes_.restart(side, RouteAsk::given(seen));
    d_.link_watch_network_changed(now);
    d_.speed_.due_at(now + SpeedChecks::after_change_s);
  }
  void route_present(double now) override { d_.close_no_route_event(now); }
  void route_missing(double now) override { d_.no_route_rule(now); }
  EgressTargets egress_targets() const override {
    EgressTargets targets;
    for (const InstrumentSlot& slot : d_.probes_.internet_slots()) {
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
  close_vpn_event(now);
  reset_legs(now, now);
  follow_.adopt(candidate.sighting, now);
  vpn_exit_.forget();
  set_far_profile();
  probes_.set_router_route(candidate.router_via_tunnel, candidate.router_direct);
  if (probes_.route()) {
    ProbeSide side(*this);
    probes_.restart(side, RouteAsk::given(probes_.route()));
    speed_.due_at(now + SpeedChecks::after_change_s);
  }
  if (follow_.sighting()) open_vpn_event(now);
}

// ---- the gateway's hardware address ----

void Daemon::read_gateway_mac(double) { network_.read_mac(*deps_.machine, probes_.route()); }

// ---- the network identity ----

class Daemon::IdentitySide final : public IdentityView {
 public:
  explicit IdentitySide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  std::optional<std::string> fingerprint(const platform::Route& route,
                                         const std::optional<std::string>& mac) const override {
    return d_.network_fingerprint(route, mac);
  }
  bool tunnel_hides_address() const override { return d_.follow_.tunnel_may_carry_content(); }
  bool captive_portal() const override { return d_.path_.captive(); }
  void ask_public_addr() override { d_.path_.reset_reach(); }
  void identity_taken(double now) override { d_.refresh_load_floor(now); }
  void network_changed(std::optional<platform::IfaceKind> before, platform::IfaceKind now_kind,
                       double now) override {
    d_.network_change_event(before, now_kind, now);
  }
  bool speed_check_running() const override { return d_.speed_check_running(); }
  void check_speed_soon(double now) override { d_.speed_.due_at(now + SpeedChecks::after_change_s); }

 private:
  Daemon& d_;
};

std::optional<std::string> Daemon::network_fingerprint(const platform::Route& r,
                                                       const std::optional<std::string>& mac) const {
  if (!r.gateway) return std::nullopt;
  const auto& salt = enrolment_.identity().salt();
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  return fingerprint::fingerprint(salt_bytes, r.gateway->text(), mac.value_or(std::string()), r.iface,
                                  platform::word(r.kind));
}

std::optional<std::string> Daemon::network_key() const {
  if (network_.identity()) return network_.identity();
  // Before an identity is taken, the current network as the minute rows name it: with the
  // router's hardware address, mapped through the networks known to be one.
  if (std::optional<wire::Network> network = network_record()) return std::move(network->fingerprint);
  return std::nullopt;
}

void Daemon::network_change(double now) {
  IdentitySide side(*this);
  network_.change(side, probes_.route(), now);
}

// ---- the public address ----

void Daemon::public_addr_seen(const wire::PublicAddr& addr) {
  if (tunnel_in_use()) vpn_exit_.seen_through_tunnel(addr);
}

void Daemon::take_public_addr(const wire::PublicAddr& addr, double now) {
  public_addr_seen(addr);
  IdentitySide side(*this);
  network_.take_public_addr(side, addr, now);
}

// ---- calls into the parts that come later ----


}  // namespace tolvaran::agent
