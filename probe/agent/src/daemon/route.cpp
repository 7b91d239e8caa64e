// Route following: the route lost, back and changed; the VPN state confirmed over two snapshots;
// the gateway's hardware address; the identity of the network and the networks found to be one;
// the public address handed over by the reach check.
#include <fmt/format.h>

#include <algorithm>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/record/fingerprint.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {
namespace {

constexpr double identity_settle_s = 10.0;

std::optional<std::string> sighting_key(const std::optional<vpn::Sighting>& s) {
  if (!s) return std::nullopt;
  return vpn::identity(s->iface, std::nullopt);
}

bool same_candidate(const VpnCandidate& a, const VpnCandidate& b) {
  return sighting_key(a.sighting) == sighting_key(b.sighting) && a.router_via_tunnel == b.router_via_tunnel &&
         a.router_direct == b.router_direct;
}

bool same_address(std::string_view a, std::string_view b) {
  auto x = platform::IpAddr::parse(a);
  auto y = platform::IpAddr::parse(b);
  return x && y && *x == *y;
}

}  // namespace

// ---- the route ----

void Daemon::follow_route(double now) {
  const RouteSeen seen = deps.machine->followed_route();
  if (!seen.known) return;
  followed_gateway = seen.route ? seen.route->gateway : std::nullopt;
  if (!seen.route || !seen.route->gateway) {
    if (route_usable) {
      daemon_log()->info("route lost: no default route");
      route_usable = false;
      route_lost = true;
      lost_since = now;
    }
  } else if (route && platform::Route::same_network(*seen.route, *route)) {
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
  if (!snapshot || snapshot->generation == egress_generation) return;
  egress_generation = snapshot->generation;

  std::vector<vpn::ProbeEgress> probes;
  for (const InstrumentSlot& slot : internet_slots) {
    if (slot.instrument.observed || slot.kind() == bench::Kind::dns) continue;
    const auto address = vetted.address(slot.key());
    if (!address) continue;
    const auto* egress = snapshot->egress_of(slot.key(), *address);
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
  content_through_tunnel = content_host ? std::optional<bool>(through("content", *content_host)) : std::nullopt;

  VpnCandidate next{sighting, router_via_tunnel, router_direct};
  if (snapshot->gateway && route && followed_gateway == route->gateway) {
    if (!vpn::through_tunnel(route, *snapshot->gateway)) {
      next.router_via_tunnel = false;
      next.router_direct = false;
    } else if (sighting) {
      next.router_via_tunnel = true;
      next.router_direct = false;
    } else {
      next.router_via_tunnel = true;
      next.router_direct = vpn::router_reached_directly(route, probes);
    }
  }

  const VpnCandidate held{vpn_sighting, router_via_tunnel, router_direct};
  if (same_candidate(next, held)) {
    vpn_candidate.reset();
    return;
  }
  if (vpn_candidate && same_candidate(*vpn_candidate, next)) {
    adopt_vpn(next, now);
    return;
  }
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
  close_vpn_event(now);
  reset_legs(now, now);
  vpn_sighting = candidate.sighting;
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

void Daemon::read_gateway_mac(double) {
  if (!route) return;
  std::optional<std::string> mac = deps.machine->gateway_mac(*route);
  if (mac && !platform::usable_mac(*mac)) mac.reset();
  mac_reading = MacReading{route->iface, route->gateway, mac};
  if (mac) usable_mac_reading = MacReading{route->iface, route->gateway, mac};
}

std::optional<std::string> Daemon::gateway_mac_reading(const platform::Route& r) const {
  if (!mac_reading || mac_reading->iface != r.iface || mac_reading->gateway != r.gateway) return std::nullopt;
  return mac_reading->mac;
}

// ---- the network identity ----

std::optional<std::string> Daemon::network_fingerprint(const platform::Route& r,
                                                       const std::optional<std::string>& mac) const {
  if (!r.gateway) return std::nullopt;
  const auto& salt = enrolment_.identity().salt();
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  return fingerprint::fingerprint(salt_bytes, r.gateway->text(), mac.value_or(std::string()), r.iface,
                                  platform::word(r.kind));
}

std::string Daemon::resolve_same_network(const std::string& fingerprint) const {
  std::string at = fingerprint;
  for (int step = 0; step < same_network_steps; ++step) {
    auto it = same_network_lookup.find(at);
    if (it == same_network_lookup.end()) break;
    at = it->second;
  }
  return at;
}

void Daemon::rebuild_same_network_lookup() {
  same_network_lookup.clear();
  for (const auto& [from, to] : same_network_pairs) same_network_lookup.insert_or_assign(from, to);
}

std::optional<std::string> Daemon::network_identity_of(const platform::Route& r) const {
  if (!network_identity || !identity_route) return std::nullopt;
  if (identity_route->first != r.gateway || identity_route->second != r.iface) return std::nullopt;
  return network_identity;
}

std::optional<std::string> Daemon::network_key() const {
  if (network_identity) return network_identity;
  // Before an identity is taken, the current network as the minute rows name it: with the
  // router's hardware address, mapped through the networks known to be one.
  if (std::optional<wire::Network> network = network_record()) return std::move(network->fingerprint);
  return std::nullopt;
}

void Daemon::network_change(double now) {
  if (!route) return;
  const std::optional<std::string> mac = gateway_mac_reading(*route);
  if (!mac) return;
  const std::optional<std::string> fingerprint = network_fingerprint(*route, mac);
  if (!fingerprint) return;
  const std::string seen = resolve_same_network(*fingerprint);
  if (seen == network_identity) {
    identity_candidate.reset();
    return;
  }
  if (!network_identity_of(*route)) {
    adopt_identity(seen, std::nullopt, now);
    return;
  }
  if (!identity_candidate || identity_candidate->identity != seen) {
    identity_candidate = IdentityCandidate{seen, now, false, std::nullopt};
  }
  IdentityCandidate& c = *identity_candidate;
  if (now - c.first_seen < identity_settle_s) return;

  const bool record_here = public_addr && public_addr->identity == network_identity;
  const bool tunnel_hides = vpn_sighting && content_through_tunnel != false;
  if (!record_here || tunnel_hides) {
    adopt_identity(seen, std::nullopt, now);
    return;
  }
  if (!c.check_asked) {
    c.check_asked = true;
    reset_reach_check();
    return;
  }
  if (captive_portal()) {
    adopt_identity(seen, std::nullopt, now);
    return;
  }
  if (!c.public_addr) return;
  if (same_address(public_addr->addr.ip, c.public_addr->ip)) {
    same_network_found(seen, now);
  } else {
    adopt_identity(seen, c.public_addr, now);
  }
}

void Daemon::same_network_found(const std::string& seen, double) {
  daemon_log()->info("the router answers from a new address: the same network");
  std::erase_if(same_network_pairs, [&](const daemon_meta::SameNetwork::Pair& p) { return p[0] == seen; });
  same_network_pairs.push_back({seen, *network_identity});
  while (same_network_pairs.size() > same_network_kept) same_network_pairs.erase(same_network_pairs.begin());
  rebuild_same_network_lookup();
  const std::string text = daemon_meta::SameNetwork{same_network_pairs}.to_json();
  if (auto stored = store.meta_set(store::meta_key::same_network, text); !stored) {
    daemon_log()->error("store: same network: {}", stored.error().text());
  }
  public_addr = PublicAddrRecord{*network_identity, *identity_candidate->public_addr};
  identity_candidate.reset();
}

void Daemon::adopt_identity(const std::string& seen, std::optional<wire::PublicAddr> addr, double now) {
  const bool asked = identity_candidate && identity_candidate->check_asked;
  identity_candidate.reset();
  const bool had_identity = network_identity.has_value();
  network_identity = seen;
  identity_route = std::pair{route->gateway, route->iface};
  if (addr) public_addr = PublicAddrRecord{seen, std::move(*addr)};
  const std::optional<platform::IfaceKind> before = network_iface_kind;
  network_iface_kind = route->kind;
  refresh_load_floor(now);
  if (had_identity) {
    if (!asked) reset_reach_check();
    network_change_event(before, route->kind, now);
  }
}

// ---- the public address ----

void Daemon::public_addr_seen(const wire::PublicAddr& addr) {
  if (tunnel_in_use()) vpn_exit_.seen_through_tunnel(addr);
}

void Daemon::take_public_addr(const wire::PublicAddr& addr, double now) {
  public_addr_seen(addr);
  if (identity_candidate) {
    if (identity_candidate->check_asked) identity_candidate->public_addr = addr;
    return;
  }
  if (!network_identity) return;
  if (!public_addr || !(public_addr->addr == addr)) daemon_log()->info("public address: {}", addr.ip);
  if (public_addr && public_addr->identity == *network_identity && public_addr->addr.ip != addr.ip &&
      !speed_check_running()) {
    daemon_log()->info("public address changed on the same network: checking again");
    speed_.due_at(now + SpeedChecks::after_change_s);
  }
  public_addr = PublicAddrRecord{*network_identity, addr};
}

// ---- calls into the parts that come later ----


}  // namespace tolvaran::agent
