// Thread: called only on the daemon's measuring thread.
// Following the route, as a part of the daemon that owns its state: the route lost (and since
// when), back on the same network or moved to another, and the VPN the probes measure through,
// taken only when two route-follower snapshots in a row agree on it. The probe set stays the
// daemon's: the steps read its route and targets and tell it what changed through a view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/vpn_sighting.hpp"

namespace tolvaran::agent {

// A VPN state seen once, waiting for the next snapshot to confirm it.
struct VpnCandidate {
  std::optional<vpn::Sighting> sighting;
  bool router_via_tunnel = false;
  bool router_direct = false;
};

// The targets whose way out a snapshot tells: the measured internet targets (lookups left out),
// the edge targets and the speed-test host, each by its key and address.
struct EgressTargets {
  std::vector<std::pair<std::string, platform::IpAddr>> internet;
  std::vector<std::pair<std::string, platform::IpAddr>> edge;
  std::optional<platform::IpAddr> content;
};

// The rest of the daemon as the route following sees it.
class FollowView {
 public:
  virtual ~FollowView() = default;
  virtual Machine& machine() = 0;
  // The route the probe set was built for, and whether it is usable now.
  virtual const std::optional<platform::Route>& route() const = 0;
  virtual bool route_usable() const = 0;
  virtual void set_route_usable(bool usable) = 0;
  // The default route moved to another network: the probe set is rebuilt on `seen`.
  virtual void route_changed(const platform::Route& seen, double now) = 0;
  // The end of the route step: a usable route ends a missing-route interval; without one the
  // missing-route rule looks at how long it has been lost.
  virtual void route_present(double now) = 0;
  virtual void route_missing(double now) = 0;
  virtual EgressTargets egress_targets() const = 0;
  // The router's own route as held: through a tunnel, and then still reached directly.
  virtual VpnCandidate router_route() const = 0;
};

class RouteFollow {
 public:
  // The tick's route step: the follower's route against the probe set's.
  void follow(FollowView& view, double now);
  // The tick's VPN step on a new snapshot: the VPN state to adopt once two snapshots in a row
  // agree on a state other than the one held; none otherwise.
  std::optional<VpnCandidate> watch_vpn(FollowView& view);
  // The VPN state adopted at `now` (none: not through a VPN any more).
  void adopt(std::optional<vpn::Sighting> sighting, double now);
  // Watching stopped: a lost route's time no longer counts toward a missing-route interval.
  void watching_ended() { lost_since_.reset(); }
  // The loss and the sighting keep their age across a clock step.
  void shift_wall(const WallShift& shift);

  bool route_lost() const { return route_lost_; }
  // When the route was lost; none while it is usable or after watching stopped.
  const std::optional<double>& lost_since() const { return lost_since_; }
  const std::optional<vpn::Sighting>& sighting() const { return sighting_; }
  // When the sighting was adopted.
  double since() const { return since_; }
  // The edge targets leave through the tunnel.
  bool edge_through_tunnel() const { return edge_through_tunnel_; }
  // The sighted tunnel's interface when the speed-test host's traffic goes through it.
  std::optional<std::string> tunnel_in_use() const;
  // A VPN is sighted and the speed-test host may be reached through it.
  bool tunnel_may_carry_content() const { return sighting_ && content_through_tunnel_ != false; }
  const std::optional<VpnCandidate>& candidate() const { return candidate_; }

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  bool route_lost_ = false;
  std::optional<double> lost_since_;
  std::optional<platform::IpAddr> followed_gateway_;  // the follower's route's gateway, this tick
  std::optional<std::uint64_t> egress_generation_;
  std::optional<vpn::Sighting> sighting_;
  double since_ = 0.0;
  bool edge_through_tunnel_ = false;
  std::optional<bool> content_through_tunnel_;
  std::optional<VpnCandidate> candidate_;
};

}  // namespace tolvaran::agent
