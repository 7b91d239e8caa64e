// Route following built alone on a fake view of the daemon: the route lost, back and moved, a VPN
// state taken only on two snapshots in a row, and the loss and the sighting keeping their age
// across a wall-clock step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon_test_peer.hpp"
#include "support/fake_deps.hpp"
#include "tolvaran/agent/daemon/following/route_follow.hpp"

namespace tolvaran::agent {
namespace {

// Feeds RouteFollow hand-made readings through a fake view and checks both its own state and what
// it told the view. follow() takes the machine's route reading and reports the route as missing,
// present or changed. watch_vpn() takes the egress snapshots and hands back a VPN state once it is
// confirmed; the caller must then pass it to adopt() for it to count as current.
platform::IpAddr ip(std::string_view text) { return platform::IpAddr::parse(text).value(); }

// Routes made here differ in the gateway alone, so that is what tells a move from a return.
platform::Route eth(std::string_view gateway) {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, ip(gateway)};
}

// The probe set as the following sees it: built for one Ethernet route, two internet targets, one
// edge target and the speed-test host; it records what it is told.
class FakeView final : public FollowView {
 public:
  Machine& machine() override { return machine_; }
  const std::optional<platform::Route>& route() const override { return route_; }
  bool route_usable() const override { return usable; }
  void set_route_usable(bool u) override { usable = u; }
  // Takes the new route over as the current one, so that later readings are compared with it.
  void route_changed(const platform::Route& seen, double) override {
    changed.push_back(seen);
    route_ = seen;
    usable = true;
  }
  void route_present(double) override { ++present; }
  void route_missing(double) override { ++missing; }
  EgressTargets egress_targets() const override {
    return {{{"icmp-anchor", ip("192.0.2.1")}, {"tcp-anchor", ip("192.0.2.2")}},
            {{"edge-a", ip("192.0.2.3")}},
            ip("192.0.2.80")};
  }
  VpnCandidate router_route() const override { return {}; }

  // A snapshot in which every target leaves by `egress`, the speed-test host by `content`.
  void snapshot(std::uint64_t generation, std::optional<vpn::Egress> egress, std::optional<vpn::Egress> content) {
    FollowedEgress f;
    f.generation = generation;
    // The loop keeps the returned temporary alive because it binds to a data member of it; a
    // reference returned by a method would not do that.
    for (const auto& [key, address] : egress_targets().internet) f.targets.push_back({key, address, egress});
    // Internet targets go by their bare names, while the edge target has a prefix and the
    // speed-test host a fixed name, which keeps the groups apart.
    f.targets.push_back({"edge:edge-a", ip("192.0.2.3"), egress});
    f.targets.push_back({"content", ip("192.0.2.80"), content});
    machine_.egress = f;
  }

  testing::FakeMachine machine_;
  bool usable = true;
  int present = 0;
  int missing = 0;
  std::vector<platform::Route> changed;

 private:
  std::optional<platform::Route> route_ = eth("192.168.1.1");
};

const vpn::Egress tunnel{"wg0", 9, std::nullopt, vpn::TunnelType::wireguard};
const vpn::Egress plain{"eth0", 2, std::nullopt, std::nullopt};

TEST(RouteFollowAlone, TheRouteLostBackAndMoved) {
  FakeView view;
  RouteFollow follow;
  const double t = 1'700'000'000.0;
  // The flag says the reading is known, so this is a known absence of a route. With false, as at
  // the end of this test, the empty route means nothing yet.
  view.machine_.followed = RouteSeen{true, std::nullopt};
  follow.follow(view, t);
  EXPECT_FALSE(view.usable);
  EXPECT_TRUE(follow.route_lost());
  EXPECT_EQ(follow.lost_since(), t);
  EXPECT_EQ(view.missing, 1);
  follow.follow(view, t + 0.5);
  EXPECT_EQ(follow.lost_since(), t) << "the loss keeps its first time";

  view.machine_.followed = RouteSeen{true, eth("192.168.1.1")};
  follow.follow(view, t + 1.0);
  EXPECT_TRUE(view.usable);
  EXPECT_FALSE(follow.route_lost());
  EXPECT_FALSE(follow.lost_since());
  EXPECT_TRUE(view.changed.empty()) << "back on the same network";

  view.machine_.followed = RouteSeen{true, eth("192.168.1.254")};
  follow.follow(view, t + 1.5);
  ASSERT_EQ(view.changed.size(), 1u);
  EXPECT_EQ(view.changed[0], eth("192.168.1.254"));
  // One call for the return and one for the move: a changed route is reported as present too.
  EXPECT_EQ(view.present, 2);

  view.machine_.followed = RouteSeen{false, std::nullopt};
  follow.follow(view, t + 2.0);
  EXPECT_EQ(view.present, 2) << "a reading not yet known changes nothing";
}

TEST(RouteFollowAlone, AVpnStateIsTakenOnTwoSnapshotsInARow) {
  FakeView view;
  RouteFollow follow;
  view.snapshot(1, tunnel, tunnel);
  EXPECT_FALSE(follow.watch_vpn(view));
  ASSERT_TRUE(follow.candidate());
  EXPECT_FALSE(follow.watch_vpn(view)) << "the same snapshot again is no second one";
  // The speed-test host changes sides here and the state is still confirmed, so its path is no
  // part of what two snapshots must agree on.
  view.snapshot(2, tunnel, plain);
  const std::optional<VpnCandidate> next = follow.watch_vpn(view);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->sighting);
  EXPECT_EQ(next->sighting->iface, "wg0");
  // Only the internet targets are listed; the edge target is answered for by edge_through_tunnel.
  EXPECT_EQ(next->sighting->via, (std::vector<std::string>{"icmp-anchor", "tcp-anchor"}));
  EXPECT_FALSE(follow.candidate());
  EXPECT_TRUE(follow.edge_through_tunnel());
  EXPECT_EQ(peer(follow).content_through_tunnel(), false);

  // watch_vpn has only handed the state over; from here on later snapshots are compared with it.
  follow.adopt(next->sighting, 1'700'000'000.0);
  EXPECT_FALSE(follow.tunnel_in_use()) << "the speed-test host bypasses the tunnel";
  EXPECT_FALSE(follow.tunnel_may_carry_content());
  view.snapshot(3, tunnel, tunnel);
  EXPECT_FALSE(follow.watch_vpn(view)) << "the state held";
  // The speed-test host's path follows the newest snapshot at once, without a second one to
  // confirm it.
  EXPECT_EQ(follow.tunnel_in_use(), "wg0");

  view.snapshot(4, plain, plain);
  EXPECT_FALSE(follow.watch_vpn(view));
  // Snapshot 4 made the missing VPN a candidate; snapshot 5 matches the adopted state again and
  // drops it.
  view.snapshot(5, tunnel, tunnel);
  EXPECT_FALSE(follow.watch_vpn(view)) << "a VPN gone once and back is no change";
  EXPECT_FALSE(follow.candidate());
}

TEST(RouteFollowAlone, TheLossAndTheSightingKeepTheirAgeAcrossAClockStep) {
  for (const double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(step);
    FakeView view;
    RouteFollow follow;
    const double t = 1'700'000'000.0;
    view.machine_.followed = RouteSeen{true, std::nullopt};
    follow.follow(view, t);
    // Adopted directly, 30 s before the loss, so the two times cannot be mistaken for each other.
    // After a step of 3600 s the loss stands at 1700003600 and the sighting at 1700003570, still
    // 30 s apart.
    follow.adopt(vpn::Sighting{"wg0", {"icmp-anchor"}, 1, vpn::TunnelType::wireguard}, t - 30.0);
    follow.shift_wall(WallShift{step});
    EXPECT_EQ(follow.lost_since(), t + step);
    EXPECT_EQ(follow.since(), t - 30.0 + step);
  }
}

}  // namespace
}  // namespace tolvaran::agent
