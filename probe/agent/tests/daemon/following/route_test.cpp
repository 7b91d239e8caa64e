// Route following on a fake machine: the route lost, back and changed, the VPN state confirmed
// over two snapshots, and the network identity when the router answers from a new address.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

platform::IpAddr ip(std::string_view text) { return platform::IpAddr::parse(text).value(); }

platform::Route eth(std::string_view gateway) {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, ip(gateway)};
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    fakes.spawner = spawner;
    fakes.machine->route = eth("192.168.1.1");
    fakes.machine->followed = RouteSeen{true, eth("192.168.1.1")};
    fakes.machine->names["dns.google"] = {ip("8.8.8.8")};
    fakes.machine->names[config::AgentConfig{}.speed_test_host] = {ip("192.0.2.80")};
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    // As the run loop sets it at start: no minute step in these ticks.
    peer(d).tick_schedule().restart(&Cadences::minute, now);
    peer(d).speed_checks().restore(now);  // likewise: no speed check is due in these ticks
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  }

  std::size_t router_starts() const {
    std::size_t n = 0;
    for (const auto& s : spawner->spawned) n += s.key == "local" ? 1 : 0;
    return n;
  }

  // A follower snapshot whose every internet target leaves by `iface`.
  FollowedEgress snapshot(std::uint64_t generation, std::optional<vpn::Egress> egress) {
    FollowedEgress f;
    f.generation = generation;
    f.gateway = vpn::Egress{"eth0", 2, std::nullopt, std::nullopt};
    for (const auto& t : fakes.machine->targets) f.targets.push_back(TargetEgress{t.name, t.address, egress});
    return f;
  }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  std::shared_ptr<testing::RecordingSpawner> spawner = std::make_shared<testing::RecordingSpawner>();
  std::unique_ptr<Daemon> d;
  double now = 1'700'000'000.0;
};

TEST_F(RouteTest, ARouteLostAndBackOnTheSameNetworkRestartsNothing) {
  log::Capture capture;
  const std::size_t starts = spawner->spawned.size();
  fakes.machine->followed = RouteSeen{true, std::nullopt};
  d->tick(now);
  EXPECT_TRUE(peer(d).route_follow().route_lost());
  EXPECT_EQ(peer(d).route_follow().lost_since(), now);
  fakes.machine->followed = RouteSeen{true, eth("192.168.1.1")};
  d->tick(now + 0.5);
  EXPECT_FALSE(peer(d).route_follow().route_lost());
  EXPECT_TRUE(peer(d).probe_set().route_usable());
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "route lost: no default route");
  EXPECT_EQ(records[1].message, "route back on the same network");
  EXPECT_EQ(spawner->spawned.size(), starts);
}

TEST_F(RouteTest, ANewGatewayRestartsTheProbeSetAndPutsTheSpeedCheck90sLater) {
  log::Capture capture;
  fakes.machine->followed = RouteSeen{true, eth("192.168.1.254")};
  d->tick(now);
  EXPECT_TRUE(capture.sink().contains("route changed: Some(192.168.1.254) via eth0"));
  EXPECT_EQ(router_starts(), 2u);
  EXPECT_EQ(spawner->find("local")->address, "192.168.1.254");
  EXPECT_EQ(peer(d).probe_set().route(), eth("192.168.1.254"));
  EXPECT_EQ(peer(peer(d).speed_checks()).due(), now + 90.0);
}

TEST_F(RouteTest, AVpnIsAdoptedOnlyWhenTwoSnapshotsInARowShowIt) {
  log::Capture capture;
  const vpn::Egress tunnel{"wg0", 9, std::nullopt, vpn::TunnelType::wireguard};
  fakes.machine->egress = snapshot(1, tunnel);
  d->tick(now);
  fakes.machine->egress = snapshot(2, std::nullopt);
  d->tick(now + 1.0);
  EXPECT_FALSE(peer(d).route_follow().sighting());
  EXPECT_FALSE(peer(d).route_follow().candidate());
  EXPECT_EQ(router_starts(), 1u) << "a VPN seen once changes nothing";

  fakes.machine->egress = snapshot(3, tunnel);
  d->tick(now + 2.0);
  d->tick(now + 2.5);  // the same snapshot again is no second sighting
  EXPECT_FALSE(peer(d).route_follow().sighting());
  fakes.machine->egress = snapshot(4, tunnel);
  d->tick(now + 3.0);
  ASSERT_TRUE(peer(d).route_follow().sighting());
  EXPECT_EQ(peer(d).route_follow().sighting()->iface, "wg0");
  EXPECT_TRUE(capture.sink().contains("measuring through a VPN: wg0 (wireguard), 4 of 4 probe route(s)"));
  EXPECT_EQ(router_starts(), 2u);
  EXPECT_EQ(peer(peer(d).speed_checks()).due(), now + 3.0 + 90.0);
}

// The exit is what the speed-test service saw through the tunnel: an address read before the
// tunnel, or past it, is not the exit, and a sighting's exit goes when the sighting does.
TEST_F(RouteTest, TheVpnExitIsTheAddressReadThroughTheTunnelAndEndsWithTheSighting) {
  const vpn::Egress tunnel{"wg0", 9, std::nullopt, vpn::TunnelType::wireguard};
  const wire::PublicAddr provider{"203.0.113.7", "NL", "AMS"};
  const wire::PublicAddr exit{"198.51.100.20", "DE", "FRA"};
  d->tick(now);
  peer(d).take_public_addr(provider, now);
  EXPECT_FALSE(peer(d).vpn_exit().address()) << "no tunnel yet";

  fakes.machine->egress = snapshot(1, tunnel);
  d->tick(now + 1.0);
  fakes.machine->egress = snapshot(2, tunnel);
  d->tick(now + 2.0);
  ASSERT_TRUE(peer(d).route_follow().sighting());
  EXPECT_FALSE(peer(d).vpn_exit().address()) << "the provider's address read before is no exit";

  // The speed-test host bypasses a split tunnel: the next snapshot sends it by the plain line.
  FollowedEgress split = snapshot(3, tunnel);
  for (TargetEgress& t : split.targets) {
    if (t.name == "content") t.egress = vpn::Egress{"eth0", 2, std::nullopt, std::nullopt};
  }
  fakes.machine->egress = split;
  d->tick(now + 2.25);
  ASSERT_EQ(peer(peer(d).route_follow()).content_through_tunnel(), false);
  peer(d).take_public_addr(provider, now + 2.5);
  EXPECT_FALSE(peer(d).vpn_exit().address());
  fakes.machine->egress = snapshot(4, tunnel);
  d->tick(now + 2.75);
  ASSERT_EQ(peer(peer(d).route_follow()).content_through_tunnel(), true);
  peer(d).take_public_addr(exit, now + 3.0);
  EXPECT_EQ(peer(d).vpn_exit().address(), exit);

  fakes.machine->egress = snapshot(5, std::nullopt);
  d->tick(now + 4.0);
  fakes.machine->egress = snapshot(6, std::nullopt);
  d->tick(now + 5.0);
  EXPECT_FALSE(peer(d).route_follow().sighting());
  EXPECT_FALSE(peer(d).vpn_exit().address()) << "the exit ended with its sighting";
}

class IdentityTest : public RouteTest {
 protected:
  // A tick at `t` with no time passing for the daemon's awake clock: the clock check is not what
  // this test is about, so it takes `t` as a first tick.
  void jump_to(double t) {
    peer(peer(d).clock_watch()).forget_previous();
    d->tick(t);
  }
  // One router answering from `mac`: ticks until the identity settles, handing over `public_ip`
  // when a fresh public address is asked for.
  void answer_from(std::string mac, std::string public_ip) {
    fakes.machine->mac = std::move(mac);
    jump_to(now);
    now += 10.0;
    jump_to(now);
    if (peer(d).network_identity().candidate() && peer(d).network_identity().candidate()->check_asked) {
      peer(d).take_public_addr(wire::PublicAddr{public_ip, std::nullopt, std::nullopt}, now);
      now += 0.5;
      jump_to(now);
    }
    now += 0.5;
  }
};

TEST_F(IdentityTest, TheRouterAnsweringFromANewAddressWithTheSamePublicAddressIsTheSameNetwork) {
  fakes.machine->mac = "aa:bb:cc:00:00:01";
  jump_to(now);
  ASSERT_TRUE(peer(d).network_identity().identity());
  const std::string first = *peer(d).network_identity().identity();
  peer(d).take_public_addr(wire::PublicAddr{"203.0.113.7", std::nullopt, std::nullopt}, now);

  log::Capture capture;
  fakes.machine->mac = "aa:bb:cc:00:00:02";
  now += 0.5;
  jump_to(now);
  ASSERT_TRUE(peer(d).network_identity().candidate());
  jump_to(now + 9.5);
  EXPECT_FALSE(peer(d).network_identity().candidate()->check_asked) << "not before 10 s";
  now += 10.0;
  jump_to(now);
  EXPECT_TRUE(peer(d).network_identity().candidate()->check_asked) << "a fresh public address is asked for";
  peer(d).take_public_addr(wire::PublicAddr{"203.0.113.7", std::nullopt, std::nullopt}, now);
  jump_to(now + 0.5);
  EXPECT_TRUE(capture.sink().contains("the router answers from a new address: the same network"));
  EXPECT_EQ(peer(d).network_identity().identity(), first) << "no change of network";
  EXPECT_FALSE(peer(d).network_identity().candidate());
  const auto stored = peer(d).store().meta_get(store::meta_key::same_network).value();
  ASSERT_TRUE(stored);
  const auto pairs = daemon_meta::SameNetwork::read(*stored).value().pairs;
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0][1], first);
  jump_to(now + 1.0);
  EXPECT_FALSE(peer(d).network_identity().candidate()) << "the new fingerprint now resolves to the old identity";
}

TEST_F(IdentityTest, AnotherPublicAddressMakesItANewNetwork) {
  answer_from("aa:bb:cc:00:00:01", "203.0.113.7");
  const std::string first = peer(d).network_identity().identity().value();
  peer(d).take_public_addr(wire::PublicAddr{"203.0.113.7", std::nullopt, std::nullopt}, now);
  answer_from("aa:bb:cc:00:00:02", "198.51.100.9");
  ASSERT_TRUE(peer(d).network_identity().identity());
  EXPECT_NE(*peer(d).network_identity().identity(), first);
  ASSERT_TRUE(peer(d).network_identity().public_addr());
  EXPECT_EQ(peer(d).network_identity().public_addr()->identity, *peer(d).network_identity().identity());
  EXPECT_EQ(peer(d).network_identity().public_addr()->addr.ip, "198.51.100.9");
}

// Two readings on one route, the router answering from a new hardware address in the second.
// The key is the identity while one is held; before one is taken it is the current network's
// fingerprint, which a same-network pair maps back to the network already known.
TEST_F(IdentityTest, TheNetworkKeyAfterTheRouterAnswersFromANewHardwareAddress) {
  const std::string old_mac = "aa:bb:cc:00:00:01";
  const std::string new_mac = "aa:bb:cc:00:00:02";
  const std::string old_fp = *peer(d).network_fingerprint(*peer(d).probe_set().route(), old_mac);
  const std::string new_fp = *peer(d).network_fingerprint(*peer(d).probe_set().route(), new_mac);
  const struct {
    const char* name;
    bool identity_held;
    bool same_network_pair;
    std::string want;
  } cases[] = {
      {"identity held, no pair", true, false, old_fp},
      {"identity held, pair", true, true, old_fp},
      {"no identity, no pair", false, false, new_fp},
      {"no identity, pair", false, true, old_fp},
  };
  for (const auto& c : cases) {
    peer(d).network_identity().forget(peer(d).store());
    fakes.machine->mac = old_mac;
    jump_to(now);
    ASSERT_EQ(peer(d).network_identity().identity(), old_fp) << c.name;
    if (c.same_network_pair) {
      peer(d).network_identity().restore({{new_fp, old_fp}});
    }
    fakes.machine->mac = new_mac;
    now += 0.5;
    jump_to(now);
    if (!c.identity_held) {
      const auto pairs = peer(peer(d).network_identity()).same_network_pairs();
      peer(d).network_identity().forget(peer(d).store());
      peer(d).network_identity().restore(pairs);
    }
    EXPECT_EQ(peer(d).network_key(), c.want) << c.name;
    now += 0.5;
  }
}

TEST_F(IdentityTest, After65SameNetworkFindingsTheNewest64PairsRemain) {
  answer_from("aa:bb:cc:00:00:01", "203.0.113.7");
  peer(d).take_public_addr(wire::PublicAddr{"203.0.113.7", std::nullopt, std::nullopt}, now);
  for (int i = 0; i < 65; ++i) answer_from(fmt::format("aa:bb:cc:00:01:{:02x}", i), "203.0.113.7");
  EXPECT_EQ(peer(peer(d).network_identity()).same_network_pairs().size(), 64u);
  const auto stored =
      daemon_meta::SameNetwork::read(peer(d).store().meta_get(store::meta_key::same_network).value().value());
  EXPECT_EQ(stored.value().pairs, peer(peer(d).network_identity()).same_network_pairs());
  const std::string newest =
      *peer(d).network_fingerprint(*peer(d).probe_set().route(), std::string("aa:bb:cc:00:01:40"));
  EXPECT_EQ(peer(peer(d).network_identity()).same_network_pairs().back()[0], newest);
}

}  // namespace
}  // namespace tolvaran::agent
