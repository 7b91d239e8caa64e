// The platform-neutral route logic: the physical line among table rows, the tunnel test of an
// egress, MAC and network comparisons, addresses, and the fake reader that tests use.
#include <gtest/gtest.h>

#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/core/testing/fake_routes.hpp"

namespace tolvaran::platform {
namespace {

using vpn::TunnelType;

TEST(RouteEgress, ThroughTunnelComparesByIndexThenName) {
  Route eth{"eth0", "eth0", 2, IfaceKind::ethernet, IpAddr::parse("192.168.1.1")};
  vpn::Egress via_wg{"wg0", 4, std::nullopt, TunnelType::wireguard};
  vpn::Egress via_eth{"eth0", 2, IpAddr::parse("192.168.1.1"), std::nullopt};
  EXPECT_TRUE(vpn::through_tunnel(eth, via_wg));
  EXPECT_FALSE(vpn::through_tunnel(eth, via_eth));
  EXPECT_TRUE(vpn::through_tunnel(std::nullopt, via_wg));
  EXPECT_FALSE(vpn::through_tunnel(std::nullopt, via_eth));
  // Index 7 on both sides, different names: the same interface.
  Route r7{"a", "a", 7, IfaceKind::other, std::nullopt};
  EXPECT_FALSE(vpn::through_tunnel(r7, vpn::Egress{"b", 7, std::nullopt, TunnelType::tun}));
  // Either index 0: names decide.
  Route r0{"tun0", "tun0", 0, IfaceKind::other, std::nullopt};
  EXPECT_FALSE(vpn::through_tunnel(r0, vpn::Egress{"tun0", 5, std::nullopt, TunnelType::tun}));
  EXPECT_TRUE(vpn::through_tunnel(r0, vpn::Egress{"tun1", 5, std::nullopt, TunnelType::tun}));
}

TEST(RouteLine, LowestOrderWinsAndAHostRouteNeedsAnotherInterface) {
  auto gw = IpAddr::parse("192.168.1.1");
  auto gw7 = IpAddr::parse("192.168.7.1");
  // Two defaults with gateways: the earlier row wins.
  std::vector<vpn::TableRoute> two{{"en7", 0, false, false, gw7, 0}, {"en0", 1, false, false, gw, 0}};
  EXPECT_EQ(vpn::line_route(two), (vpn::LineRoute{"en7", gw7}));
  // Order, not position in the list, decides.
  two[0].order = 5;
  EXPECT_EQ(vpn::line_route(two), (vpn::LineRoute{"en0", gw}));
  // A default without gateway on a physical interface is still the line when nothing better exists.
  std::vector<vpn::TableRoute> bare{{"eth0", 0, false, false, std::nullopt, 0}};
  EXPECT_EQ(vpn::line_route(bare), (vpn::LineRoute{"eth0", std::nullopt}));
  // A host route on the same interface as the tunnel default is not the way out.
  std::vector<vpn::TableRoute> same{{"utun4", 0, true, false, std::nullopt, 0}, {"utun4", 1, true, false, gw, 32}};
  EXPECT_EQ(vpn::line_route(same), (vpn::LineRoute{"utun4", std::nullopt}));
  EXPECT_EQ(vpn::line_route(std::vector<vpn::TableRoute>{{"en0", 0, false, false, gw, 32}}), std::nullopt);
}

TEST(RouteNeighbour, UsableMac) {
  EXPECT_FALSE(usable_mac(""));
  EXPECT_FALSE(usable_mac("::::"));
  EXPECT_FALSE(usable_mac("00:00:00:00:00:00"));
  EXPECT_FALSE(usable_mac("FF:ff:FF:ff:FF:ff"));
  EXPECT_TRUE(usable_mac("00:00:00:00:00:01"));
  EXPECT_TRUE(usable_mac("0a:1b:2c:3d:4e:5f"));
}

TEST(RouteSameNetwork, InterfaceAndGatewayOnly) {
  Route a{"en0", "en0", 4, IfaceKind::wifi, IpAddr::parse("192.168.1.1")};
  Route b{"en1", "en1", 5, IfaceKind::wifi, IpAddr::parse("192.168.1.1")};
  EXPECT_FALSE(Route::same_network(a, b));
  Route c{"en0", "other", 9, IfaceKind::other, IpAddr::parse("192.168.1.1")};
  EXPECT_TRUE(Route::same_network(a, c));
  Route d{"en0", "en0", 4, IfaceKind::wifi, std::nullopt};
  Route e{"en0", "en0", 4, IfaceKind::wifi, std::nullopt};
  EXPECT_TRUE(Route::same_network(d, e));
  EXPECT_FALSE(Route::same_network(a, d));
  // The same bytes in another family are another address.
  Route v6{"en0", "en0", 4, IfaceKind::wifi, IpAddr::parse("::ffff:192.168.1.1")};
  EXPECT_FALSE(Route::same_network(a, v6));
}

TEST(RouteFake, AnswersWhatWasSet) {
  FakeRouteReader fake;
  EXPECT_EQ(fake.default_route(), std::nullopt);
  Route r{"eth0", "eth0", 2, IfaceKind::ethernet, IpAddr::parse("192.168.1.1")};
  fake.set_default_route(r);
  EXPECT_EQ(fake.default_route(), r);
  EXPECT_EQ(fake.default_route_reads(), 2);
  IpAddr near = *IpAddr::parse("192.168.1.50"), far = *IpAddr::parse("198.51.100.1");
  fake.set_egress(near, vpn::Egress{"eth0", 2, std::nullopt, std::nullopt});
  fake.set_egress(far, vpn::Egress{"wg0", 4, std::nullopt, TunnelType::wireguard});
  EXPECT_TRUE(fake.on_link(near));
  EXPECT_FALSE(fake.on_link(far));
  EXPECT_FALSE(fake.on_link(*IpAddr::parse("203.0.113.1")));
  fake.set_gateway_mac("02:00:00:00:00:01");
  EXPECT_EQ(fake.gateway_mac(r), "02:00:00:00:00:01");
}

TEST(RouteIp, ParseAndText) {
  EXPECT_EQ(IpAddr::parse("192.0.2.1")->text(), "192.0.2.1");
  EXPECT_EQ(IpAddr::parse("2001:0db8::0001")->text(), "2001:db8::1");
  EXPECT_EQ(IpAddr::parse("192.0.2"), std::nullopt);
  EXPECT_EQ(IpAddr::parse("link#6"), std::nullopt);
  EXPECT_EQ(IpAddr::parse(""), std::nullopt);
  EXPECT_EQ(IpAddr::parse(std::string("192.0.2.1\0x", 11)), std::nullopt);
  EXPECT_EQ(IpAddr::v4(192, 0, 2, 1), *IpAddr::parse("192.0.2.1"));
}

}  // namespace
}  // namespace tolvaran::platform
