// The daemon's side of route following and of the network identity: the views through which they
// read the probe set and tell it what changed, the adoption of a confirmed VPN state, and the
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

// Turns what the machine reports about its routes into the daemon's route, VPN and network state.
// follow_route compares the followed default route with the held one and restarts the probes when
// the network differs. watch_vpn builds a candidate from each new egress snapshot, and adopt_vpn
// makes it the held state once a second snapshot in a row agrees. IdentitySide is how the network
// identity code reads that state and calls back into the daemon.
std::optional<std::string> sighting_key(const std::optional<vpn::Sighting>& s) {
  if (!s) return std::nullopt;
  return vpn::identity(s->iface, std::nullopt);
}

// Sightings are compared by interface alone, so a different number of probes going through the
// same tunnel is no change.
bool same_candidate(const VpnCandidate& a, const VpnCandidate& b) {
  return sighting_key(a.sighting) == sighting_key(b.sighting) && a.router_via_tunnel == b.router_via_tunnel &&
         a.router_direct == b.router_direct;
}

}  // namespace

// ---- the route ----

void Daemon::follow_route(double now) {
  const RouteSeen seen = deps.machine->followed_route();
  // An unknown reading changes nothing: a usable route stays usable and a lost one keeps its
  // lost_since.
  if (!seen.known) return;
  followed_gateway = seen.route ? seen.route->gateway : std::nullopt;
  if (!seen.route || !seen.route->gateway) {
    // Only the step from usable to lost sets lost_since, so later calls without a route keep the
    // time the loss began.
    if (route_usable) {
      daemon_log()->info("route lost: no default route");
      route_usable = false;
      route_lost = true;
      lost_since = now;
    }
  } else if (route && platform::Route::same_network(*seen.route, *route)) {
    // The same network came back, so the probes go on without a restart.
    if (!route_usable) {
      daemon_log()->info("route back on the same network");
      route_usable = true;
    }
  } else {
    daemon_log()->info("route changed: {} via {}", log::optional_text(seen.route->gateway), seen.route->iface);
    restart_probes(RouteAsk::given(seen.route));
    link_watch_network_changed(now);
    speed_.due_at(now + SpeedChecks::after_change_s);
  }
  // Reached on each known reading, not just on a change, so the no-route rule is asked again on
  // each call while the route is down.
  if (route_usable) {
    route_lost = false;
    lost_since.reset();
    close_no_route_event(now);
  } else {
    no_route_rule(now);
  }
}

// ---- tunnel and VPN ----

void Daemon::watch_vpn(double now) {
  const std::optional<FollowedEgress> snapshot = deps.machine->followed_egress();
  // A snapshot already seen is skipped; otherwise one snapshot read twice would confirm its own
  // candidate.
  if (!snapshot || snapshot->generation == egress_generation) return;
  egress_generation = snapshot->generation;

  std::vector<vpn::ProbeEgress> probes;
  for (const InstrumentSlot& slot : internet_slots) {
    if (slot.instrument.observed || slot.kind() == bench::Kind::dns) continue;
    const auto address = vetted.address(slot.key());
    if (!address) continue;
    const auto* egress = snapshot->egress_of(slot.key(), *address);
    // A probe whose egress is unknown is still handed over, with an empty egress, where one
    // without a vetted address is left out above.
    probes.push_back(vpn::ProbeEgress{slot.key(), egress ? *egress : std::nullopt});
  }
  std::optional<vpn::Sighting> sighting = vpn::sight(route, probes);

  auto through = [&](std::string_view name, const platform::IpAddr& address) {
    const auto* egress = snapshot->egress_of(name, address);
    return egress && *egress && vpn::through_tunnel(route, **egress);
  };
  edge_through_tunnel = std::ranges::any_of(edge_slots, [&](const InstrumentSlot& slot) {
    const auto address = vetted.address(slot.key());
    return address && through("edge:" + slot.key(), *address);
  });
  // Empty means there is no content host; a host whose egress is unknown gives false.
  content_through_tunnel = content_host ? std::optional<bool>(through("content", *content_host)) : std::nullopt;

  // Starts from the held router flags, so they carry over when the snapshot can't tell about the
  // gateway.
  VpnCandidate next{sighting, router_via_tunnel, router_direct};
  // The snapshot's gateway egress counts only while the gateway last followed is still that of the
  // held route; otherwise it could describe another router.
  if (snapshot->gateway && route && followed_gateway == route->gateway) {
    if (!vpn::through_tunnel(route, *snapshot->gateway)) {
      next.router_via_tunnel = false;
      next.router_direct = false;
    } else if (sighting) {
      next.router_via_tunnel = true;
      next.router_direct = false;
    } else {
      // The gateway's route enters the tunnel though no VPN was sighted, so the probes decide
      // whether the router is still reached directly.
      next.router_via_tunnel = true;
      next.router_direct = vpn::router_reached_directly(route, probes);
    }
  }

  const VpnCandidate held{vpn_sighting, router_via_tunnel, router_direct};
  // Back at the held state, the pending candidate is dropped. With nothing held, snapshots reading
  // wg0, none, wg0, wg0 adopt wg0 only at the fourth.
  if (same_candidate(next, held)) {
    vpn_candidate.reset();
    return;
  }
  if (vpn_candidate && same_candidate(*vpn_candidate, next)) {
    adopt_vpn(next, now);
    return;
  }
  // First sight of this state, or a different one than was pending: it waits for the next new
  // snapshot to confirm it.
  vpn_candidate = std::move(next);
}

void Daemon::adopt_vpn(const VpnCandidate& candidate, double now) {
  vpn_candidate.reset();
  if (!candidate.sighting && vpn_sighting) {
    daemon_log()->info("no longer measuring through the VPN ({})", vpn_sighting->iface);
  } else if (candidate.sighting) {
    const vpn::Sighting& s = *candidate.sighting;
    daemon_log()->info("measuring through a VPN: {} ({}), {} of {} probe route(s)", s.iface,
                   vpn::json_words(s.tunnel_type).word(s.tunnel_type), s.via.size(), s.probed);
  }
  if (candidate.router_via_tunnel != router_via_tunnel) {
    daemon_log()->info("the router's own route {} the tunnel", candidate.router_via_tunnel ? "goes into" : "left");
  }
  // The order matters: the old event is closed and the legs are reset while vpn_sighting still
  // holds the old state, and the new event is opened last, once the new state is in place.
  close_vpn_event(now);
  reset_legs(now, now);
  vpn_sighting = candidate.sighting;
  // The time of adoption, not of the first snapshot that showed the tunnel.
  vpn_since = now;
  vpn_exit_.forget();
  set_far_profile();
  router_via_tunnel = candidate.router_via_tunnel;
  router_direct = candidate.router_direct;
  if (route) {
    restart_probes(RouteAsk::given(route));
    speed_.due_at(now + SpeedChecks::after_change_s);
  }
  if (vpn_sighting) open_vpn_event(now);
}

// ---- the gateway's hardware address ----

void Daemon::read_gateway_mac(double) { network_.read_mac(*deps.machine, route); }

// ---- the network identity ----

class Daemon::IdentitySide final : public IdentityView {
 public:
  explicit IdentitySide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store; }
  std::optional<std::string> fingerprint(const platform::Route& route,
                                         const std::optional<std::string>& mac) const override {
    return d_.network_fingerprint(route, mac);
  }
  // With a VPN sighted, an unknown content path counts as hidden; only a content path known to be
  // outside the tunnel gives false.
  bool tunnel_hides_address() const override { return d_.vpn_sighting && d_.content_through_tunnel != false; }
  bool captive_portal() const override { return d_.captive_portal(); }
  void ask_public_addr() override { d_.reset_reach_check(); }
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
  const auto& salt = identity.salt();
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  // A missing hardware address goes in as an empty string, so the same network is fingerprinted
  // from different input before and after the address is read.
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
  // The view lives for this call only and borrows the daemon, so nothing may keep a reference to
  // it.
  IdentitySide side(*this);
  network_.change(side, route, now);
}

// ---- the public address ----

void Daemon::public_addr_seen(const wire::PublicAddr& addr) {
  if (tunnel_in_use()) vpn_exit_.seen_through_tunnel(addr);
}

void Daemon::take_public_addr(const wire::PublicAddr& addr, double now) {
  // The VPN exit takes the address only while a tunnel is in use; the network identity is given it
  // either way.
  public_addr_seen(addr);
  IdentitySide side(*this);
  network_.take_public_addr(side, addr, now);
}

// ---- calls into the parts that come later ----


}  // namespace tolvaran::agent
