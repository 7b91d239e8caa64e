// The VPN sighting over default routes and egress values: which tunnel carries the probes, its
// wire record and event detail, the tunnel key, and whether the router is reached directly.
#include "tolvaran/core/platform/vpn_sighting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaran::vpn {
namespace {

using platform::IfaceKind;
using platform::IpAddr;
using platform::Route;

// An optional, as parse returns it, which fits the gateway fields below directly. These
// namespace-level constants are initialised from top to bottom, so this one must stay above those
// that use it.
const auto router = IpAddr::parse("192.168.1.1");
const Route en0{"en0", "en0", 4, IfaceKind::wifi, router};

// Builds an egress with the gateway as the last, optional argument, since most tunnels here have
// none. Note that Egress itself takes the gateway before the tunnel kind.
Egress out(std::string iface, std::uint32_t index, std::optional<TunnelType> tunnel,
           std::optional<IpAddr> gateway = std::nullopt) {
  return Egress{std::move(iface), index, gateway, tunnel};
}
const Egress utun4 = out("utun4", 20, TunnelType::tun);
const Egress utun5 = out("utun5", 21, TunnelType::wireguard);
// Matches en0 in name, index and gateway and has no tunnel kind, so it stands for a probe that
// leaves by the ordinary line.
const Egress line = out("en0", 4, std::nullopt, router);

// Keeps the order of the list, which decides both ties and the order of the reported keys. A
// nullopt egress stands for a probe whose route is unknown.
std::vector<ProbeEgress> probes(std::initializer_list<std::pair<const char*, std::optional<Egress>>> list) {
  std::vector<ProbeEgress> v;
  for (const auto& [key, egress] : list) v.push_back(ProbeEgress{key, egress});
  return v;
}

TEST(VpnSighting, TheBusiestTunnelWinsAndEveryTunnelProbeIsListed) {
  // utun4 carries two probes and utun5 one, so utun4 is named, yet C is still listed. E has no
  // egress and isn't counted, which leaves 4 probed. Three of those 4 go through a tunnel, hence
  // the partial scope.
  auto s = sight(en0, probes({{"A", utun4}, {"B", utun4}, {"C", utun5}, {"D", line}, {"E", std::nullopt}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iface, "utun4");
  EXPECT_EQ(s->via, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(s->probed, 4u);
  EXPECT_EQ(s->tunnel_type, TunnelType::tun);
  EXPECT_EQ(s->wire(1700000000).scope, Scope::partial);

  // A tie goes to the tunnel seen first, with its own kind.
  s = sight(en0, probes({{"A", utun5}, {"B", utun4}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iface, "utun5");
  EXPECT_EQ(s->tunnel_type, TunnelType::wireguard);
  EXPECT_EQ(s->wire(0).scope, Scope::full);

  // Without a default route every tunnel egress counts; plain ones never do.
  s = sight(std::nullopt, probes({{"A", line}, {"B", utun4}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iface, "utun4");
  EXPECT_EQ(s->via, (std::vector<std::string>{"B"}));
  // The plain egress still counts as probed, so here one probe of two is in a tunnel.
  EXPECT_EQ(s->probed, 2u);

  // No tunnel egress, or no egress at all: no sighting.
  EXPECT_EQ(sight(en0, probes({{"A", line}, {"B", out("en0", 4, std::nullopt)}})), std::nullopt);
  EXPECT_EQ(sight(en0, probes({{"A", std::nullopt}})), std::nullopt);
  EXPECT_EQ(sight(std::nullopt, {}), std::nullopt);
  // A tunnel that holds the default route itself (the table gave no other line) is the line.
  Route tunnel_line{"utun4", "utun4", 20, IfaceKind::other, std::nullopt};
  // Egress and default route share index 20, so the probe doesn't leave the line and there is no
  // tunnel to report.
  EXPECT_EQ(sight(tunnel_line, probes({{"A", utun4}})), std::nullopt);
}

TEST(VpnSighting, AnOnlyPppDefaultIsTheLineAndCarriesNoSighting) {
  const std::vector<TableRoute> table{{"ppp0", 0, true, false, std::nullopt, 0}};
  const auto picked = line_route(table);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->iface, "ppp0");
  // The picked line gives a name and a gateway. Index 9 is added by hand and must equal the one in
  // the egress below, because nonzero indexes are compared before names.
  const Route ppp0{picked->iface, picked->iface, 9, IfaceKind::other, picked->gateway};
  const Egress through_ppp = out("ppp0", 9, TunnelType::ppp);
  const auto list = probes({{"A", through_ppp}, {"B", through_ppp}});
  EXPECT_EQ(sight(ppp0, list), std::nullopt);
  EXPECT_FALSE(router_reached_directly(ppp0, list));  // a line without a gateway
}

TEST(VpnSighting, TheWireRecordKeepsAtMost32KeysAndSaysPartialFromTheWholeLists) {
  std::vector<ProbeEgress> list;
  // p0 to p34 go through the tunnel and p35 to p39 by the line, which gives 35 of 40.
  for (int i = 0; i < 40; ++i) list.push_back(ProbeEgress{"p" + std::to_string(i), i < 35 ? utun4 : line});
  auto s = sight(en0, list);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->via.size(), 35u);
  EXPECT_EQ(s->probed, 40u);
  wire::Vpn w = s->wire(1700000123);
  EXPECT_EQ(w.iface, "utun4");
  EXPECT_EQ(w.type, TunnelType::tun);
  EXPECT_EQ(w.via.size(), 32u);
  EXPECT_EQ(w.via.front(), "p0");
  EXPECT_EQ(w.via.back(), "p31");
  // The probed count is capped along with the keys, so the record can't claim more probes than its
  // limit of 32.
  EXPECT_EQ(w.probed, 32u);
  EXPECT_EQ(w.scope, Scope::partial);  // 32 of 32 after the cut, but 35 of 40 before it
  EXPECT_EQ(w.since, 1700000123);

  // With all 40 probes in the tunnel the cut still gives 32 of 32, but now the scope is full. The
  // two records differ in scope alone, so a reader can't derive it from the counts.
  for (ProbeEgress& p : list) p.egress = utun4;
  w = sight(en0, list)->wire(5);
  EXPECT_EQ(w.via.size(), 32u);
  EXPECT_EQ(w.probed, 32u);
  EXPECT_EQ(w.scope, Scope::full);
}

TEST(VpnSighting, DetailNamesTheWholeInterface) {
  auto split = sight(en0, probes({{"A", utun4}, {"D", line}}));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->detail(), "Partly measured through a VPN (utun4)");
  auto full = sight(en0, probes({{"A", utun4}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->detail(), "Measured through a VPN (utun4)");

  const std::string long_name(70, 'w');
  auto named = sight(en0, probes({{"A", out(long_name, 30, TunnelType::wireguard)}}));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->detail(), "Measured through a VPN (" + long_name + ")");
  // The wire record cuts the interface name to 64 bytes, while the detail text above keeps all 70.
  EXPECT_EQ(named->wire(0).iface, std::string(64, 'w'));
}

TEST(VpnIdentity, InterfaceAndExitCutAtCharacterBoundaries) {
  EXPECT_EQ(identity("utun4", "FRA"), "utun4@FRA");
  EXPECT_EQ(identity("utun4", std::nullopt), "utun4");
  // An empty exit is treated like a missing one, so no bare "@" is left at the end.
  EXPECT_EQ(identity("utun4", ""), "utun4");
  EXPECT_EQ(identity(std::string(70, 'a'), std::nullopt), std::string(64, 'a'));
  // The 64th byte falls inside a two-byte character: the character goes whole.
  const std::string straddling = std::string(63, 'a') + "\xC3\xA9" + "bbbbb";  // 70 bytes
  ASSERT_EQ(straddling.size(), 70u);
  EXPECT_EQ(identity(straddling, std::nullopt), std::string(63, 'a'));
  // The exit has its own limit of 16 bytes, apart from the 64 for the interface: of these 20
  // letters, A to P remain.
  EXPECT_EQ(identity("wg0", "ABCDEFGHIJKLMNOPQRST"), "wg0@ABCDEFGHIJKLMNOP");
  // Fifteen letters and a three-byte dash make 18 bytes. The cut at 16 would fall inside the dash,
  // so the whole dash goes.
  EXPECT_EQ(identity("wg0", std::string(15, 'x') + "\xE2\x80\x94"), "wg0@" + std::string(15, 'x'));
}

// A direct answer needs a default route with a gateway, at least one known egress, and no known
// egress that contradicts the line. An unknown egress is ignored, and one without a gateway on the
// same interface is accepted as on-link. A tunnel kind rules it out even on the line's own
// interface, where sight would report nothing, so the absence of a sighting doesn't prove that the
// router is reached directly.
TEST(VpnRouter, ReachedDirectlyOnlyByThePlainLine) {
  const auto v6_router = IpAddr::parse("fe80::1");
  struct Case {
    const char* what;
    std::optional<Route> route;
    std::vector<ProbeEgress> probes;
    bool direct;
  } cases[] = {
      {"line and on-link", en0, probes({{"A", line}, {"B", out("en0", 4, std::nullopt)}, {"C", std::nullopt}}), true},
      {"no default route", std::nullopt, probes({{"A", line}}), false},
      {"a line without gateway", Route{"en0", "en0", 4, IfaceKind::wifi, std::nullopt}, probes({{"A", line}}), false},
      {"no route read", en0, probes({{"A", std::nullopt}}), false},
      {"no probes", en0, {}, false},
      {"one through a tunnel", en0, probes({{"A", line}, {"B", utun4}}), false},
      {"a tunnel kind on the line's interface", en0, probes({{"A", out("en0", 4, TunnelType::tun, router)}}), false},
      {"another interface", en0, probes({{"A", out("en1", 5, std::nullopt, router)}}), false},
      {"another gateway", en0, probes({{"A", out("en0", 4, std::nullopt, IpAddr::parse("192.168.1.2"))}}), false},
      {"another family", en0, probes({{"A", out("en0", 4, std::nullopt, v6_router)}}), false},
      {"same index, other name", en0, probes({{"A", out("wlan0", 4, std::nullopt, router)}}), true},
      {"unknown index, same name", en0, probes({{"A", out("en0", 0, std::nullopt, router)}}), true},
  };
  // Interfaces are matched as in the tunnel test: equal nonzero indexes win over differing names,
  // and names decide when an index is 0.
  for (const Case& c : cases) EXPECT_EQ(router_reached_directly(c.route, c.probes), c.direct) << c.what;
}

}  // namespace
}  // namespace tolvaran::vpn
