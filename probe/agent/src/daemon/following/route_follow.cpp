// Following the route: lost, back and changed; the VPN state confirmed over two snapshots.
#include "tolvaran/agent/daemon/following/route_follow.hpp"

#include <algorithm>

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"

namespace tolvaran::agent {
namespace {

// Compares the route the machine reports with the one the probes use, and derives a VPN state from
// snapshots of where probe traffic leaves. follow() acts on the view at once and also notes the
// gateway that watch_vpn() needs, so it should run first. watch_vpn() only proposes: it returns a
// state once two snapshots in a row agree on it, and the caller must pass that state's sighting to
// adopt() for it to become the held one.
std::optional<std::string> sighting_key(const std::optional<vpn::Sighting>& s) {
  if (!s) return std::nullopt;
  return vpn::identity(s->iface, std::nullopt);
}

// Sightings are compared by interface alone. If 3 of 5 probes went through a tunnel and now 4 do,
// on the same interface, that is no change.
bool same_candidate(const VpnCandidate& a, const VpnCandidate& b) {
  return sighting_key(a.sighting) == sighting_key(b.sighting) && a.router_via_tunnel == b.router_via_tunnel &&
         a.router_direct == b.router_direct;
}

}  // namespace

void RouteFollow::follow(FollowView& view, double now) {
  const RouteSeen seen = view.machine().followed_route();
  // Not knowing the route is different from having none: everything stays as it was, and no loss
  // is declared.
  if (!seen.known) return;
  followed_gateway_ = seen.route ? seen.route->gateway : std::nullopt;
  const std::optional<platform::Route>& route = view.route();
  if (!seen.route || !seen.route->gateway) {
    if (view.route_usable()) {
      daemon_log()->info("route lost: no default route");
      view.set_route_usable(false);
      route_lost_ = true;
      lost_since_ = now;
    }
  } else if (route && platform::Route::same_network(*seen.route, *route)) {
    if (!view.route_usable()) {
      daemon_log()->info("route back on the same network");
      view.set_route_usable(true);
    }
  } else {
    daemon_log()->info("route changed: {} via {}", log::optional_text(seen.route->gateway), seen.route->iface);
    view.route_changed(*seen.route, now);
  }
  if (view.route_usable()) {
    route_lost_ = false;
    lost_since_.reset();
    view.route_present(now);
  } else {
    view.route_missing(now);
  }
}

std::optional<VpnCandidate> RouteFollow::watch_vpn(FollowView& view) {
  const std::optional<FollowedEgress> snapshot = view.machine().followed_egress();
  // A snapshot counts once. Without the generation check, a second tick on the same snapshot would
  // confirm the candidate that the first tick had just set.
  if (!snapshot || snapshot->generation == egress_generation_) return std::nullopt;
  egress_generation_ = snapshot->generation;

  const EgressTargets targets = view.egress_targets();
  const std::optional<platform::Route>& route = view.route();
  std::vector<vpn::ProbeEgress> probes;
  for (const auto& [key, address] : targets.internet) {
    const auto* egress = snapshot->egress_of(key, address);
    probes.push_back(vpn::ProbeEgress{key, egress ? *egress : std::nullopt});
  }
  std::optional<vpn::Sighting> sighting = vpn::sight(route, probes);

  auto through = [&](std::string_view name, const platform::IpAddr& address) {
    const auto* egress = snapshot->egress_of(name, address);
    return egress && *egress && vpn::through_tunnel(route, **egress);
  };
  edge_through_tunnel_ = std::ranges::any_of(
      targets.edge, [&](const auto& target) { return through("edge:" + target.first, target.second); });
  // Empty means there is no content address to judge, as opposed to false, which means it was not
  // seen going through the tunnel.
  content_through_tunnel_ =
      targets.content ? std::optional<bool>(through("content", *targets.content)) : std::nullopt;

  VpnCandidate held = view.router_route();
  VpnCandidate next{sighting, held.router_via_tunnel, held.router_direct};
  // The router is judged only if the gateway in the latest route reading is the one the probes
  // use; otherwise the held values carry over and cause no change by themselves.
  if (snapshot->gateway && route && followed_gateway_ == route->gateway) {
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

  held.sighting = sighting_;
  // Being back at the held state drops the candidate, so agreement must be unbroken. With A held,
  // the readings B, A, B confirm nothing, B, B confirms B, and B, C, C confirms C at the third.
  if (same_candidate(next, held)) {
    candidate_.reset();
    return std::nullopt;
  }
  if (candidate_ && same_candidate(*candidate_, next)) {
    candidate_.reset();
    return next;
  }
  candidate_ = std::move(next);
  return std::nullopt;
}

void RouteFollow::adopt(std::optional<vpn::Sighting> sighting, double now) {
  candidate_.reset();
  sighting_ = std::move(sighting);
  since_ = now;
}

std::optional<std::string> RouteFollow::tunnel_in_use() const {
  if (sighting_ && content_through_tunnel_.value_or(false)) return sighting_->iface;
  return std::nullopt;
}

void RouteFollow::shift_wall(const WallShift& shift) {
  shift(since_);
  shift(lost_since_);
}

}  // namespace tolvaran::agent
