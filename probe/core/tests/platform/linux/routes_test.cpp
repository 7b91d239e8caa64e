// The Linux route reader: rtnetlink answers and sysfs trees as fixtures, then the real kernel in
// a namespace the test makes.
#include "tolvaran/core/platform/linux/routes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "support/probe_netns.hpp"
#include "support/test_files.hpp"
#include "support/traced_run.hpp"
#include "tolvaran/core/platform/linux/netlink.hpp"
#include "tolvaran/core/platform/linux/tunnel.hpp"

namespace tolvaran::platform {
namespace {

using netlink::LinkFacts;
using netlink::NeighRow;
using netlink::RouteRow;
using vpn::TunnelType;

// Builds netlink messages the way the kernel writes them.
class Nl {
 public:
  // Remembers where this message starts and reserves a zeroed header there, because its length is
  // known only once the attributes are in. The calls must run begin, then attributes, then end;
  // further messages can follow in the same buffer, as a kernel dump holds them.
  template <typename Body>
  Nl& begin(std::uint16_t type, const Body& body) {
    type_ = type;
    start_ = bytes_.size();
    bytes_.resize(start_ + NLMSG_HDRLEN, 0);
    put(&body, sizeof body);
    return *this;
  }
  // rta_len counts the 4-byte header and the payload but not the padding. The string "eth0" with
  // its terminator is 5 bytes, so rta_len is 9 while put() makes the attribute take 12 bytes, and
  // the next one starts aligned.
  Nl& attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    put(&a, sizeof a);
    put(data, len);
    return *this;
  }
  Nl& u32(std::uint16_t type, std::uint32_t v) { return attr(type, &v, 4); }
  // The text must be a valid address, since the parse result is dereferenced unchecked. The
  // payload is 4 bytes for IPv4 and 16 for IPv6, so the caller has to pick a matching family in
  // the message body.
  Nl& ip(std::uint16_t type, const char* text) {
    IpAddr a = *IpAddr::parse(text);
    return attr(type, a.data(), a.size());
  }
  // The terminating zero is part of the payload, as it is in the kernel's own string attributes.
  Nl& str(std::uint16_t type, const std::string& s) { return attr(type, s.c_str(), s.size() + 1); }
  // Fills in the header that begin() reserved. The length runs from the start of this message to
  // the end of the buffer, so it must be called before the next begin(); otherwise the header
  // stays zero and a parser cannot step over the message.
  Nl& end(std::uint32_t seq = 7) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size() - start_);
    h.nlmsg_type = type_;
    h.nlmsg_seq = seq;
    std::memcpy(bytes_.data() + start_, &h, sizeof h);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Appends the bytes and then pads the whole buffer with zeros to a multiple of 4: 5 bytes become
  // 8, and 8 stay 8. Everything written starts aligned because everything before it was padded
  // here.
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0);
  }
  std::vector<std::uint8_t> bytes_;
  // An offset and not a pointer, because the vector may move its storage as attributes are
  // appended.
  std::size_t start_ = 0;
  std::uint16_t type_ = 0;
};

// The fixed part of a route message. A prefix length of 0 makes a default route, and 32 (or 128
// for IPv6) a host route. The defaults give an ordinary IPv4 unicast route in the main table.
rtmsg rt(std::uint8_t dst_len, std::uint8_t type = RTN_UNICAST, std::uint8_t table = RT_TABLE_MAIN,
         std::uint8_t family = AF_INET) {
  rtmsg r{};
  r.rtm_family = family;
  r.rtm_dst_len = dst_len;
  r.rtm_table = table;
  r.rtm_type = type;
  r.rtm_protocol = RTPROT_BOOT;
  r.rtm_scope = RT_SCOPE_UNIVERSE;
  return r;
}

// A default route: via gateway (or none) out of interface `oif` with metric `metric`.
void default_route(Nl& nl, std::uint32_t oif, const char* gateway, std::optional<std::uint32_t> metric) {
  nl.begin(RTM_NEWROUTE, rt(0)).u32(RTA_TABLE, RT_TABLE_MAIN);
  // No metric leaves the attribute out, while a metric of 0 writes one holding 0; both forms occur
  // in the tests.
  if (metric) nl.u32(RTA_PRIORITY, *metric);
  if (gateway) nl.ip(RTA_GATEWAY, gateway);
  nl.u32(RTA_OIF, oif).end();
}

LinkFacts link(std::uint32_t index, std::uint16_t type, std::uint32_t flags, std::string name, std::string kind) {
  return LinkFacts{index, type, flags, std::move(name), std::move(kind)};
}

// Writes a LinkFacts as the kernel would announce it, so a test can parse the bytes and compare
// the result with the facts it started from. The MTU has no field in LinkFacts and gives the
// parser an attribute to step over.
std::vector<std::uint8_t> link_message(const LinkFacts& l) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_type = l.type;
  ifi.ifi_index = static_cast<int>(l.index);
  ifi.ifi_flags = l.flags;
  Nl nl;
  nl.begin(RTM_NEWLINK, ifi).str(IFLA_IFNAME, l.name).u32(IFLA_MTU, 1500);
  // A link without a kind, such as the eth0 fixture, carries no link info at all, and the parser
  // has to report an empty kind for it.
  if (!l.kind.empty()) {
    // IFLA_LINKINFO { IFLA_INFO_KIND }
    std::vector<std::uint8_t> info;
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(l.kind.size() + 1));
    a.rta_type = IFLA_INFO_KIND;
    // The inner attribute is built by hand because it is the payload of the outer one. For "tun"
    // rta_len is 4 + 4 = 8 and needs no padding; for "wireguard" it is 4 + 10 = 14, padded to 16.
    info.resize(RTA_ALIGN(a.rta_len), 0);
    std::memcpy(info.data(), &a, sizeof a);
    std::memcpy(info.data() + RTA_LENGTH(0), l.kind.c_str(), l.kind.size() + 1);
    nl.attr(IFLA_LINKINFO, info.data(), info.size());
  }
  nl.end();
  return nl.bytes();
}

// The whole default-route choice over fixture bytes, as the Linux reader makes it.
std::optional<vpn::LineRoute> choose(const std::vector<std::uint8_t>& route_bytes, const std::vector<LinkFacts>& links) {
  auto rows = netlink::parse_routes(route_bytes);
  // The pointer refers into the caller's vector, and null means that no fixture has this index.
  auto find = [&](std::uint32_t i) -> const LinkFacts* {
    for (const auto& l : links)
      if (l.index == i) return &l;
    return nullptr;
  };
  // The name lookup and the tunnel question are handed in as callbacks. The second dereferences
  // the find() result unchecked, so it relies on table_rows asking about tunnels only after the
  // name lookup has succeeded for that index.
  auto table = table_rows(
      rows,
      [&](std::uint32_t i) -> std::optional<std::string> {
        if (auto* l = find(i)) return l->name;
        return std::nullopt;
      },
      [&](std::uint32_t i, const std::string&) { return link_tunnel(*find(i)).has_value(); });
  return vpn::line_route(table);
}

// Shared link fixtures. The routes in the tests refer to them by index: 2 is eth0, 3 wlan0, 4 wg0
// and 5 tun0, so changing an index here silently detaches those routes from their interface.
const LinkFacts eth0 = link(2, ARPHRD_ETHER, IFF_UP | IFF_BROADCAST, "eth0", "");
const LinkFacts wlan0 = link(3, ARPHRD_ETHER, IFF_UP | IFF_BROADCAST, "wlan0", "");
// WireGuard and tun links both report ARPHRD_NONE with the point-to-point flag, so only the kind
// and the name tell them apart.
const LinkFacts wg0 = link(4, ARPHRD_NONE, IFF_UP | IFF_POINTOPOINT | IFF_NOARP, "wg0", "wireguard");
const LinkFacts tun0 = link(5, ARPHRD_NONE, IFF_UP | IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST, "tun0", "tun");

TEST(RouteParse, LowestMetricDefaultWins) {
  Nl nl;
  default_route(nl, 3, "192.168.1.1", 600);  // wlan0 first in the dump
  default_route(nl, 2, "10.0.0.1", 100);     // eth0 with the lower metric
  auto line = choose(nl.bytes(), {eth0, wlan0});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->iface, "eth0");
  EXPECT_EQ(line->gateway, IpAddr::parse("10.0.0.1"));

  // Equal metrics: dump order.
  Nl same;
  // wlan0 stands first in the dump and wins although its index, 3, is the higher one: ties are
  // settled by position, so the sort by metric must keep the order of equal rows.
  default_route(same, 3, "192.168.1.1", 100);
  default_route(same, 2, "10.0.0.1", 100);
  EXPECT_EQ(choose(same.bytes(), {eth0, wlan0})->iface, "wlan0");
}

// The tunnel's metrics, 0 and 5, both beat 100, so a choice by metric alone would name wg0. A
// physical default has to win over any tunnel default, whether or not the tunnel's route has a
// gateway.
TEST(RouteParse, PhysicalDefaultBeatsATunnelDefault) {
  Nl nl;
  default_route(nl, 4, nullptr, 0);          // wg0 holds the best default, no gateway
  default_route(nl, 4, "10.64.0.1", 5);      // even one with a gateway
  default_route(nl, 2, "192.168.1.1", 100);  // the physical line
  auto line = choose(nl.bytes(), {eth0, wg0});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->iface, "eth0");
  EXPECT_EQ(line->gateway, IpAddr::parse("192.168.1.1"));
}

// A full-tunnel setup often leaves only the tunnel's default, plus a host route that carries the
// encrypted packets to the VPN server by the physical gateway. That host route then tells which
// line is really in use.
TEST(RouteParse, HostRouteToTheVpnServerNamesTheLine) {
  auto table = [](bool cloned) {
    Nl nl;
    default_route(nl, 5, nullptr, 0);  // only default: tun0
    rtmsg host = rt(32);
    // A cloned route is a cached lookup result and not a configured route, so it must not count as
    // evidence for the line.
    if (cloned) host.rtm_flags = RTM_F_CLONED;
    nl.begin(RTM_NEWROUTE, host).u32(RTA_TABLE, RT_TABLE_MAIN).ip(RTA_DST, "198.51.100.7")
        .ip(RTA_GATEWAY, "192.168.1.1").u32(RTA_OIF, 2).end();
    // A network route, a local-table route and an unreachable default are never rows.
    nl.begin(RTM_NEWROUTE, rt(24)).ip(RTA_DST, "192.168.1.0").u32(RTA_OIF, 2).end();
    // This one has the same /32 shape as the VPN server's route, but it is the machine's own
    // address. Its local type and table are what keep it from being taken for a line.
    nl.begin(RTM_NEWROUTE, rt(32, RTN_LOCAL, RT_TABLE_LOCAL)).ip(RTA_DST, "192.168.1.5").u32(RTA_OIF, 2).end();
    nl.begin(RTM_NEWROUTE, rt(0, RTN_UNREACHABLE)).u32(RTA_OIF, 1).end();
    return nl.bytes();
  };
  auto line = choose(table(false), {eth0, tun0});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->iface, "eth0");
  EXPECT_EQ(line->gateway, IpAddr::parse("192.168.1.1"));
  // With the host route marked as cloned, nothing names a physical line any more, and the choice
  // falls back to the tunnel's own default, which has no gateway.
  line = choose(table(true), {eth0, tun0});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->iface, "tun0");
  EXPECT_EQ(line->gateway, std::nullopt);

  // An empty dump gives no rows, and so no line, even though a usable link exists.
  EXPECT_EQ(choose({}, {eth0}), std::nullopt);
}

TEST(RouteParse, TableRowsKeepOrderFlagsAndNames) {
  Nl nl;
  default_route(nl, 2, "192.168.1.1", 100);
  default_route(nl, 9, "192.168.9.1", 50);  // an interface without a name: left out
  nl.begin(RTM_NEWROUTE, rt(32)).u32(RTA_TABLE, RT_TABLE_MAIN).ip(RTA_DST, "10.0.0.1").u32(RTA_OIF, 4)
      .end();
  auto rows = netlink::parse_routes(nl.bytes());
  // The parser keeps all three routes, so it is table_rows, and not the parser, that drops the one
  // whose interface has no name.
  ASSERT_EQ(rows.size(), 3u);
  int tunnel_asks = 0;
  auto table = table_rows(
      rows,
      [](std::uint32_t i) -> std::optional<std::string> {
        if (i == 2) return "eth0";
        if (i == 4) return "wg0";
        return std::nullopt;
      },
      [&](std::uint32_t i, const std::string&) {
        ++tunnel_asks;
        return i == 4;
      });
  ASSERT_EQ(table.size(), 2u);
  // The host route has no metric (0), so it sorts first.
  EXPECT_EQ(table[0], (vpn::TableRoute{"wg0", 0, true, false, std::nullopt, 32}));
  // The second field is the place in the sorted table and not the metric, which is 100 here.
  // Places count only the kept rows: by metric the order is wg0 (0), interface 9 (50), eth0 (100),
  // yet eth0 gets 1 because interface 9 was left out first.
  EXPECT_EQ(table[1], (vpn::TableRoute{"eth0", 1, false, false, IpAddr::parse("192.168.1.1"), 0}));
  // Two questions for three routes: the route without an interface name is dropped before its
  // tunnel question. Callbacks that look the link up again depend on this.
  EXPECT_EQ(tunnel_asks, 2);
}

TEST(RouteParse, MultipathAndViaGiveTheFirstHop) {
  std::vector<std::uint8_t> hops;
  // Appends one next hop with its gateway nested inside. The attribute is 8 bytes and the hop
  // header another 8, so rtnh_len is 16 and the second hop starts at offset 16. A parser steps
  // from hop to hop by that length.
  auto add_hop = [&](int ifindex, const char* gw) {
    std::vector<std::uint8_t> attr;
    IpAddr a = *IpAddr::parse(gw);
    rtattr ra{};
    ra.rta_len = static_cast<unsigned short>(RTA_LENGTH(4));
    ra.rta_type = RTA_GATEWAY;
    rtnexthop nh{};
    nh.rtnh_len = static_cast<unsigned short>(RTNH_LENGTH(RTA_ALIGN(ra.rta_len)));
    nh.rtnh_ifindex = ifindex;
    std::size_t at = hops.size();
    hops.resize(at + nh.rtnh_len, 0);
    std::memcpy(hops.data() + at, &nh, sizeof nh);
    std::memcpy(hops.data() + at + RTNH_LENGTH(0), &ra, sizeof ra);
    std::memcpy(hops.data() + at + RTNH_LENGTH(0) + RTA_LENGTH(0), a.data(), 4);
  };
  add_hop(2, "192.168.1.1");
  add_hop(3, "192.168.2.1");
  Nl nl;
  // The route itself carries no outgoing interface or gateway, since in a multipath route these
  // stand in each hop. The parsed row has to take both from the first hop: interface 2 and
  // 192.168.1.1.
  nl.begin(RTM_NEWROUTE, rt(0)).attr(RTA_MULTIPATH, hops.data(), hops.size()).end();
  // An IPv6 route whose next hop is an IPv4 address.
  std::uint8_t via[6] = {AF_INET, 0, 192, 0, 2, 1};
  // The next hop's payload is a two-byte address family followed by the address. The bytes 2, 0
  // read as AF_INET on a little-endian machine, which this fixture assumes.
  nl.begin(RTM_NEWROUTE, rt(128, RTN_UNICAST, RT_TABLE_MAIN, AF_INET6)).ip(RTA_DST, "2001:db8::1")
      .attr(RTA_VIA, via, sizeof via).u32(RTA_OIF, 3).end();
  auto rows = netlink::parse_routes(nl.bytes());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].oif, 2u);
  EXPECT_EQ(rows[0].gateway, IpAddr::parse("192.168.1.1"));
  EXPECT_EQ(rows[1].gateway, IpAddr::parse("192.0.2.1"));
  EXPECT_EQ(rows[1].dst, IpAddr::parse("2001:db8::1"));
}

TEST(RouteParse, DamagedMessagesEndTheWalk) {
  Nl nl;
  default_route(nl, 2, "192.168.1.1", 100);
  auto bytes = nl.bytes();
  // Cut inside the message: nothing is read past the data.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // The message is 60 bytes: 16 of header, 12 of route body and four attributes of 8. Each
    // shorter prefix, from 0 to 59 bytes, contradicts the length in the header and must give no
    // row at all. The copy has exactly the cut size, so a memory checker can notice a read beyond
    // it.
    std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_TRUE(netlink::parse_routes(part).empty()) << cut;
  }
  // An attribute that claims more than the message holds is dropped with what follows it.
  auto bad = bytes;
  // The first attribute starts at 16 + 12 = 28, and its length is its first field, so overwriting
  // two bytes there is enough to damage it.
  const std::size_t first_attr = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
  std::uint16_t huge = 0xFFF0;
  std::memcpy(bad.data() + first_attr, &huge, 2);
  auto rows = netlink::parse_routes(bad);
  // The route body in front of the damage is intact, so the row stays, but with its defaults. An
  // interface of 0 means that none was given, and later steps have to treat it so.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].oif, 0u);
  EXPECT_EQ(rows[0].gateway, std::nullopt);
}

// Two messages joined end to end check both the round trip of the facts and the step from one
// message to the next, which relies on the length in the first header. wg0 has a kind and eth0 has
// none.
TEST(RouteParse, LinksGiveTypeFlagsNameAndKind) {
  std::vector<std::uint8_t> bytes = link_message(wg0);
  auto more = link_message(eth0);
  bytes.insert(bytes.end(), more.begin(), more.end());
  auto links = netlink::parse_links(bytes);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], wg0);
  EXPECT_EQ(links[1], eth0);
}

// The table fixes an order of evidence. An Ethernet-type link is no tunnel whatever its name or
// kind, so tap0 gives nothing. Otherwise a specific kind beats the name (tun7 of kind wireguard is
// WireGuard), while for kind "tun", or no kind on a PPP link, the name may refine the answer
// (tailscale0, wg-ppp).
TEST(RouteTunnel, LinuxLinkTypesDecide) {
  struct Case {
    LinkFacts link;
    std::optional<TunnelType> tunnel;
  } cases[] = {
      {tun0, TunnelType::tun},
      {wg0, TunnelType::wireguard},
      {link(6, ARPHRD_NONE, IFF_POINTOPOINT | IFF_NOARP, "tailscale0", "tun"), TunnelType::tailscale},
      {link(7, ARPHRD_PPP, IFF_POINTOPOINT, "ppp0", ""), TunnelType::ppp},
      {link(8, ARPHRD_ETHER, IFF_BROADCAST, "tap0", "tun"), std::nullopt},
      {link(9, ARPHRD_IPGRE, IFF_POINTOPOINT, "gre1", "gre"), TunnelType::tunnel},
      {link(10, ARPHRD_ETHER, IFF_BROADCAST, "gretap1", "gretap"), std::nullopt},
      {link(11, ARPHRD_SIT, 0, "sit1", "sit"), TunnelType::tunnel},
      {link(12, ARPHRD_TUNNEL, 0, "ipip1", "ipip"), TunnelType::tunnel},
      {link(13, ARPHRD_TUNNEL6, 0, "ip6tnl1", "ip6tnl"), TunnelType::tunnel},
      {link(14, vpn::arphrd::ip6gre, 0, "ip6gre1", "ip6gre"), TunnelType::tunnel},
      {link(15, ARPHRD_PPP, IFF_POINTOPOINT, "wg-ppp", ""), TunnelType::wireguard},  // the name beats the default
      // The kernel's own kind names the tunnel where it gives one; a name refines only "tun".
      {link(16, ARPHRD_NONE, IFF_POINTOPOINT, "vpn0", "wireguard"), TunnelType::wireguard},
      {link(22, ARPHRD_NONE, IFF_POINTOPOINT | IFF_NOARP, "tun7", "wireguard"), TunnelType::wireguard},
      {link(23, ARPHRD_NONE, IFF_POINTOPOINT, "vpn1", "tun"), TunnelType::tun},
      {link(24, ARPHRD_NONE, IFF_POINTOPOINT, "wg1", "tun"), TunnelType::wireguard},  // wireguard-go
      {link(25, ARPHRD_PPP, IFF_POINTOPOINT, "wg-ppp2", "ppp"), TunnelType::ppp},
      {link(26, ARPHRD_IPGRE, IFF_POINTOPOINT, "wg-gre", "gre"), TunnelType::tunnel},
      {link(27, ARPHRD_NONE, IFF_POINTOPOINT, "wg-xfrm", "xfrm"), TunnelType::tunnel},
      {link(17, ARPHRD_NONE, IFF_NOARP, "xfrm0", "xfrm"), TunnelType::tunnel},       // no flag, but the kind
      {link(18, ARPHRD_NONE, IFF_NOARP, "rawip0", ""), std::nullopt},
      {link(19, ARPHRD_ETHER, IFF_BROADCAST, "wg-looking-eth", ""), std::nullopt},  // names never make a tunnel
      {link(20, ARPHRD_NONE, IFF_POINTOPOINT, "nordlynx", "wireguard"), TunnelType::wireguard},
      {link(21, ARPHRD_IPGRE, 0, "tu", ""), TunnelType::tunnel},
      {link(1, ARPHRD_LOOPBACK, IFF_LOOPBACK, "lo", ""), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(link_tunnel(c.link), c.tunnel) << c.link.name;
}

// Here no link type is known, so the name is the only evidence and the answers can differ from
// those of typed links: tap1 counts as a tunnel by name, while the tap0 link of Ethernet type does
// not. nordlynx gives nothing, since only its kind marks it as WireGuard.
TEST(RouteTunnel, NamesDecideOnlyWithoutAType) {
  struct Case {
    const char* name;
    std::optional<TunnelType> tunnel;
  } cases[] = {
      {"Tailscale0", TunnelType::tailscale}, {"ipsec0", TunnelType::tunnel}, {"eth0", std::nullopt},
      {"bridge100", std::nullopt},           {"my-wireguard", TunnelType::wireguard}, {"nordlynx", std::nullopt},
      {"tun0", TunnelType::tun},             {"utun3", TunnelType::tun},   {"tap1", TunnelType::tun},
      {"ppp0", TunnelType::ppp},             {"wg0", TunnelType::wireguard}, {"wintun-x", TunnelType::tun},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vpn::linux_tunnel(false, 0, false, c.name), c.tunnel) << c.name;
  // The second argument comes back when the name says nothing. "tu" and "utu" fall just short of
  // the "tun" and "utun" prefixes and must keep it, while "my-openvpn" matches inside the name and
  // overrides it.
  EXPECT_EQ(vpn::kind_by_name("tu", TunnelType::ppp), TunnelType::ppp);
  EXPECT_EQ(vpn::kind_by_name("utu", TunnelType::tunnel), TunnelType::tunnel);
  EXPECT_EQ(vpn::kind_by_name("my-openvpn", TunnelType::tunnel), TunnelType::tun);
}

TEST(RouteEgress, AnswersNameTheWayOut) {
  Nl nl;
  nl.begin(RTM_NEWROUTE, rt(32)).ip(RTA_DST, "198.51.100.1").u32(RTA_OIF, 2).ip(RTA_GATEWAY, "192.168.1.1")
      .end();
  auto rows = netlink::parse_routes(nl.bytes());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(egress_of(rows[0], "eth0", std::nullopt),
            (vpn::Egress{"eth0", 2, IpAddr::parse("192.168.1.1"), std::nullopt}));
  // An empty name means the interface could not be named, and then there is no egress even though
  // the route itself is good.
  EXPECT_EQ(egress_of(rows[0], "", std::nullopt), std::nullopt);
  // Each variant is a copy of the good row with a single field changed, so a failure points to
  // that field.
  RouteRow unreachable = rows[0];
  unreachable.type = RTN_UNREACHABLE;
  EXPECT_EQ(egress_of(unreachable, "eth0", std::nullopt), std::nullopt);
  RouteRow no_oif = rows[0];
  no_oif.oif = 0;
  EXPECT_EQ(egress_of(no_oif, "eth0", std::nullopt), std::nullopt);
}

TEST(RouteNeighbour, CompleteEntriesOnlyAndTheRoutesInterfaceFirst) {
  IpAddr gw = *IpAddr::parse("192.168.1.1");
  auto row = [&](std::uint32_t ifindex, std::uint16_t state, const char* ip, std::vector<std::uint8_t> ll) {
    return NeighRow{ifindex, state, IpAddr::parse(ip), std::move(ll)};
  };
  // The order is deliberate. Two unusable entries for the route's interface come first, one of
  // them with an address that must not be believed, then a good entry on another interface, and
  // the right answer stands last.
  std::vector<NeighRow> rows{
      row(2, NUD_INCOMPLETE, "192.168.1.1", {}),
      row(2, NUD_FAILED, "192.168.1.1", {1, 2, 3, 4, 5, 6}),
      row(3, NUD_STALE, "192.168.1.1", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
      row(2, NUD_REACHABLE, "192.168.1.2", {9, 9, 9, 9, 9, 9}),
      row(2, NUD_PERMANENT, "192.168.1.1", {0x00, 0x1b, 0x02, 0xc3, 0xd4, 0xe5}),
  };
  // Interface 2 skips its incomplete and failed entries and the neighbour with another address,
  // and takes the permanent entry, although interface 3's complete entry stands earlier.
  EXPECT_EQ(neighbour_mac(rows, gw, 2), "00:1b:02:c3:d4:e5");
  // Index 0 means that the interface is unknown, and index 9 has no entry of its own. Both fall
  // back to the first complete entry for the address, which is interface 3's.
  EXPECT_EQ(neighbour_mac(rows, gw, 0), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(neighbour_mac(rows, gw, 9), "0a:1b:2c:3d:4e:5f");
  // Only the incomplete and the failed entry remain. The failed one still carries six bytes, so it
  // is the state, and not the presence of bytes, that rules it out.
  EXPECT_EQ(neighbour_mac(std::vector<NeighRow>(rows.begin(), rows.begin() + 2), gw, 2), std::nullopt);
  // A complete entry on the route's own interface without an Ethernet address (a point-to-point
  // link) answers nothing: another interface's neighbour of that address is not the gateway.
  std::vector<NeighRow> p2p{row(3, NUD_STALE, "192.168.1.1", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
                            row(7, NUD_NOARP, "192.168.1.1", {})};
  EXPECT_EQ(neighbour_mac(p2p, gw, 7), std::nullopt);
  EXPECT_EQ(neighbour_mac(p2p, gw, 3), "0a:1b:2c:3d:4e:5f");
  // Without the route's interface, the first matching entry decides, with an address or not.
  EXPECT_EQ(neighbour_mac(std::vector<NeighRow>(p2p.rbegin(), p2p.rend()), gw, 9), std::nullopt);

  // The same as the kernel writes it.
  ndmsg nd{};
  nd.ndm_family = AF_INET;
  nd.ndm_ifindex = 2;
  nd.ndm_state = NUD_REACHABLE;
  std::uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  Nl nl;
  // Parsing real message bytes ties the hand-made rows above to the wire form: the same index,
  // state, address and link-layer bytes must come out.
  nl.begin(RTM_NEWNEIGH, nd).ip(NDA_DST, "192.168.1.1").attr(NDA_LLADDR, mac, 6).end();
  auto parsed = netlink::parse_neighbours(nl.bytes());
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0], (NeighRow{2, NUD_REACHABLE, gw, {2, 0, 0, 0, 0, 1}}));
}

// The one entry of a neighbour get settles the reading exactly where the whole table would be
// answered by that entry; everything else leaves it to the table.
TEST(RouteNeighbour, OwnEntrySettlesOnlyWhereTheTableWouldAnswerWithIt) {
  const IpAddr gw = *IpAddr::parse("192.168.1.1");
  const std::vector<std::uint8_t> mac{0x00, 0x1b, 0x02, 0xc3, 0xd4, 0xe5};
  auto row = [&](std::uint32_t ifindex, std::uint16_t state, const char* ip, std::vector<std::uint8_t> ll) {
    return NeighRow{ifindex, state, IpAddr::parse(ip), std::move(ll)};
  };
  // A complete entry for the same address on another interface. It is the rival that the whole
  // table could answer with, whenever the asked interface has nothing complete.
  const NeighRow elsewhere = row(3, NUD_STALE, "192.168.1.1", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f});
  struct Case {
    const char* name;
    std::vector<NeighRow> got;  // what the get answered
    std::uint32_t index;
    // An empty value here means not settled, so the reader has to ask for the table. That differs
    // from settled without an address, which is a final answer of no MAC.
    OwnNeighbour want;
  };
  const std::vector<Case> cases{
      {"reachable", {row(2, NUD_REACHABLE, "192.168.1.1", mac)}, 2, {true, "00:1b:02:c3:d4:e5"}},
      {"stale", {row(2, NUD_STALE, "192.168.1.1", mac)}, 2, {true, "00:1b:02:c3:d4:e5"}},
      {"delay", {row(2, NUD_DELAY, "192.168.1.1", mac)}, 2, {true, "00:1b:02:c3:d4:e5"}},
      {"probe", {row(2, NUD_PROBE, "192.168.1.1", mac)}, 2, {true, "00:1b:02:c3:d4:e5"}},
      {"permanent", {row(2, NUD_PERMANENT, "192.168.1.1", mac)}, 2, {true, "00:1b:02:c3:d4:e5"}},
      {"no-arp link without an address", {row(2, NUD_NOARP, "192.168.1.1", {})}, 2, {true, std::nullopt}},
      {"odd address length", {row(2, NUD_REACHABLE, "192.168.1.1", {1, 2, 3, 4})}, 2, {true, std::nullopt}},
      {"incomplete", {row(2, NUD_INCOMPLETE, "192.168.1.1", {})}, 2, {}},
      {"failed", {row(2, NUD_FAILED, "192.168.1.1", mac)}, 2, {}},
      {"none", {}, 2, {}},
      {"another address", {row(2, NUD_REACHABLE, "192.168.1.2", mac)}, 2, {}},
      {"another interface", {row(5, NUD_REACHABLE, "192.168.1.1", mac)}, 2, {}},
      {"no interface index", {row(0, NUD_REACHABLE, "192.168.1.1", mac)}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_neighbour(c.got, gw, c.index), c.want) << c.name;
    // Wherever it settles, the whole table (this entry and another interface's) answers the same.
    std::vector<NeighRow> table{elsewhere};
    // The rival goes in first, so the comparison succeeds only if the own entry takes precedence
    // over an earlier one, and not by luck of order.
    table.insert(table.end(), c.got.begin(), c.got.end());
    // Unsettled cases are left out because the two answers rightly differ there. For "incomplete"
    // the single get says nothing, while the table would go on to the other interface's
    // 0a:1b:2c:3d:4e:5f.
    if (c.want.settled) {
      EXPECT_EQ(neighbour_mac(table, gw, c.index), c.want.mac) << c.name;
    }
  }
}

TEST(RouteNeighbour, GetRequestAsksForOneEntryWithoutADump) {
  const IpAddr gw = *IpAddr::parse("192.0.2.1");
  const auto req = netlink::neigh_get_request(gw, 7, 42);
  ASSERT_GE(req.size(), NLMSG_HDRLEN + sizeof(ndmsg));
  nlmsghdr h{};
  // The structures are copied out of the byte buffer rather than read through a cast pointer,
  // which would break the aliasing rules and may be misaligned.
  std::memcpy(&h, req.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, req.size());
  EXPECT_EQ(h.nlmsg_type, RTM_GETNEIGH);
  // Compared for equality and not tested as a bit, so a dump flag added to the request would fail
  // here.
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST);
  EXPECT_EQ(h.nlmsg_seq, 42u);
  ndmsg nd{};
  std::memcpy(&nd, req.data() + NLMSG_HDRLEN, sizeof nd);
  EXPECT_EQ(nd.ndm_family, AF_INET);
  EXPECT_EQ(nd.ndm_ifindex, 7);
  // The kernel refuses a get whose state, type or flags are set.
  EXPECT_EQ(nd.ndm_state, 0);
  EXPECT_EQ(nd.ndm_type, 0);
  EXPECT_EQ(nd.ndm_flags, 0);
  rtattr a{};
  // The destination attribute follows the 16-byte header and the 12-byte neighbour body, at offset
  // 28. The size check comes before the copy so that a short request fails the test instead of
  // being read past its end.
  const std::size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
  ASSERT_GE(req.size(), at + RTA_LENGTH(4));
  std::memcpy(&a, req.data() + at, sizeof a);
  EXPECT_EQ(a.rta_type, NDA_DST);
  EXPECT_EQ(a.rta_len, RTA_LENGTH(4));
  EXPECT_EQ(std::memcmp(req.data() + at + RTA_LENGTH(0), gw.data(), 4), 0);
}

// In the flags column 0x2 marks a complete entry, and 0x6 adds the permanent bit. An entry with
// 0x0 is still unresolved, and its all-zero address must not be reported. The heading and the
// malformed last line are skipped.
TEST(RouteNeighbour, ProcArpCompleteEntries) {
  const std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.1      0x1         0x2         0A:1B:2C:3D:4E:5F     *        wlan0\n"
      "192.168.1.1      0x1         0x6         00:1b:02:c3:d4:e5     *        eth0\n"
      "192.168.1.10     0x1         0x2         11:11:11:11:11:11     *        eth0\n"
      "garbage\n";
  IpAddr gw = *IpAddr::parse("192.168.1.1");
  EXPECT_EQ(proc_arp_mac(text, gw, "eth0"), "00:1b:02:c3:d4:e5");
  // No entry belongs to eth9, so the first complete one answers, as in the netlink reading. The
  // address comes out in lower case, so both sources give text that can be compared directly.
  EXPECT_EQ(proc_arp_mac(text, gw, "eth9"), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(proc_arp_mac(text, *IpAddr::parse("192.168.1.99"), "eth0"), std::nullopt);
  EXPECT_EQ(proc_arp_mac("", gw, "eth0"), std::nullopt);
  const std::string own_without_mac =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         0A:1B:2C:3D:4E:5F     *        wlan0\n"
      "192.168.1.1      0x200       0x2         00                    *        ppp0\n";
  // ppp0 has a complete entry of its own without an Ethernet address, and that ends the search
  // with nothing. Going on to wlan0's entry would report a different device as the gateway.
  EXPECT_EQ(proc_arp_mac(own_without_mac, gw, "ppp0"), std::nullopt);
  EXPECT_EQ(proc_arp_mac(own_without_mac, gw, "wlan0"), "0a:1b:2c:3d:4e:5f");
}

// A small directory tree in the shape of /sys/class/net. Each test gets its own fixture object, so
// files written by one test do not show in another.
class SysfsTree : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    test_support::put_file(root_ + "/" + rel, text);
  }
  // Must stay declared before root_, because members are initialised in order and root_ takes its
  // value from this directory.
  test_support::TempDir dir_{"tolvaran-sysfs"};
  std::string root_ = dir_.path().string();
};

TEST_F(SysfsTree, InterfaceKindFromSysfs) {
  file("wlan0/type", "1\n");
  std::filesystem::create_directories(root_ + "/wlan0/wireless");
  file("wlp2s0/type", "1\n");
  // The link's target is not created here, so the link itself must count as the sign of Wi-Fi. A
  // check that follows it to its target would miss it.
  std::filesystem::create_symlink("../../phy0", root_ + "/wlp2s0/phy80211");
  file("eth0/type", "1\n");
  // Type 1 is shared by real cards and virtual Ethernet. The device link is what makes eth0
  // "ethernet", while veth0, with the same type and no such link, stays "other".
  std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:03.0", root_ + "/eth0/device");
  file("veth0/type", "1\n");
  file("tun0/type", "65534\n");
  // tun0 has a device link but not the Ethernet type, so the link alone is not enough.
  std::filesystem::create_symlink("../../devices/virtual", root_ + "/tun0/device");
  EXPECT_EQ(iface_kind("wlan0", root_), IfaceKind::wifi);
  EXPECT_EQ(iface_kind("wlp2s0", root_), IfaceKind::wifi);
  EXPECT_EQ(iface_kind("eth0", root_), IfaceKind::ethernet);
  EXPECT_EQ(iface_kind("veth0", root_), IfaceKind::other);
  EXPECT_EQ(iface_kind("tun0", root_), IfaceKind::other);
  EXPECT_EQ(iface_kind("missing0", root_), IfaceKind::other);
  // The name becomes part of a path, so a name that would climb out of the tree is answered with
  // "other".
  EXPECT_EQ(iface_kind("../eth0", root_), IfaceKind::other);
  EXPECT_EQ(iface_kind("..", root_), IfaceKind::other);
  EXPECT_EQ(word(IfaceKind::wifi), "wifi");
  EXPECT_EQ(word(IfaceKind::ethernet), "ethernet");
  EXPECT_EQ(word(IfaceKind::other), "other");
}

TEST_F(SysfsTree, CountersFromSysfs) {
  file("eth0/statistics/rx_bytes", "123456789012\n");
  file("eth0/statistics/tx_bytes", "42\n");
  file("eth0/statistics/rx_packets", "1000\n");
  file("eth0/statistics/tx_packets", "7\n");
  // The received bytes exceed 32 bits, so the values have to be read as 64-bit numbers.
  EXPECT_EQ(sysfs_counters("eth0", root_), (Counters{123456789012u, 42, 1000, 7}));
  file("eth1/statistics/rx_bytes", "1\n");
  file("eth1/statistics/tx_bytes", "1\n");
  file("eth1/statistics/rx_packets", "many\n");
  file("eth1/statistics/tx_packets", "1\n");
  // One value that is not a number voids the whole reading. A partly filled result would look like
  // a counter that fell to zero.
  EXPECT_EQ(sysfs_counters("eth1", root_), std::nullopt);
  file("eth2/statistics/rx_bytes", "1\n");
  // Missing files count the same as unreadable values: four numbers or nothing.
  EXPECT_EQ(sysfs_counters("eth2", root_), std::nullopt);
  EXPECT_EQ(sysfs_counters("../eth0/statistics/..", root_), std::nullopt);
}

// The kept files are read again at each reading (a value rewritten in place shows), and another
// device under the name, told by its index, is read from its own files.
TEST_F(SysfsTree, CounterFilesReadTheKeptFilesAgainAndFollowTheDeviceOfTheIndex) {
  const auto device = [&](const std::string& index, const std::string& tx_packets) {
    file("eth0/ifindex", index + "\n");
    file("eth0/statistics/rx_bytes", "100\n");
    file("eth0/statistics/tx_bytes", "200\n");
    file("eth0/statistics/rx_packets", "3\n");
    file("eth0/statistics/tx_packets", tx_packets + "\n");
  };
  device("2", "4");
  CounterFiles files(root_);
  EXPECT_EQ(files.read("eth0", 2), (Counters{100, 200, 3, 4}));
  file("eth0/statistics/tx_packets", "5\n");  // the same file, a new value
  EXPECT_EQ(files.read("eth0", 2), (Counters{100, 200, 3, 5}));
  EXPECT_EQ(files.read("eth0", 7), std::nullopt) << "the name is another device's";

  std::filesystem::remove_all(root_ + "/eth0");  // the device went; another took its name
  // The files opened for the old device may still be held, but the device is gone, so the reading
  // must be empty and not repeat the last values.
  EXPECT_EQ(files.read("eth0", 2), std::nullopt);
  device("7", "9");
  EXPECT_EQ(files.read("eth0", 7), (Counters{100, 200, 3, 9}));
  EXPECT_EQ(files.read("eth0", 0), (Counters{100, 200, 3, 9})) << "without an index, read afresh";
  file("eth0/statistics/rx_packets", "many\n");
  // The files of index 7 were read well just before, so this shows that a kept file is parsed
  // strictly again and no earlier number is reused.
  EXPECT_EQ(files.read("eth0", 7), std::nullopt);
  EXPECT_EQ(files.read("../eth0", 7), std::nullopt);
}

// ---- the real kernel, in a namespace made by the test ----

TEST(RouteNetns, VethDefaultRouteEgressNeighbourAndCounters) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    // Without the veth pair nothing below can work, so the test stops here. The later commands
    // report into the same failure list and let the run go on.
    if (!testing::ip(f, {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"})) return;
    testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "veth0"});
    testing::ip(f, {"link", "set", "veth0", "up"});
    // The peer has to be up as well, since a veth has no carrier while its other end is down.
    testing::ip(f, {"link", "set", "veth1", "up"});
    testing::ip(f, {"route", "add", "default", "via", "192.0.2.1", "dev", "veth0", "metric", "100"});
    testing::ip(f, {"neigh", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", "veth0", "nud",
                    "permanent"});
    // A tun device holding a default of lower metric and a network of its own, and a tap device.
    testing::ip(f, {"tuntap", "add", "dev", "tun0", "mode", "tun"});
    testing::ip(f, {"link", "set", "tun0", "up"});
    testing::ip(f, {"addr", "add", "10.9.0.2/24", "dev", "tun0"});
    testing::ip(f, {"route", "add", "default", "dev", "tun0", "metric", "5"});
    testing::ip(f, {"route", "add", "0.0.0.0/1", "dev", "tun0"});
    testing::ip(f, {"route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", "veth0"});
    testing::ip(f, {"tuntap", "add", "dev", "tap0", "mode", "tap"});
    testing::ip(f, {"link", "set", "tap0", "up"});
    testing::ip(f, {"addr", "add", "10.10.0.2/24", "dev", "tap0"});

    LinuxRouteReader reader;
    auto route = reader.default_route();
    f.check(route.has_value(), "no default route");
    if (!route) return;
    f.check(route->iface == "veth0" && route->device == "veth0", "default route on " + route->iface);
    f.check(route->index == if_nametoindex("veth0") && route->index != 0, "wrong index");
    // A veth has the Ethernet type but no hardware device behind it, so it is the real-kernel
    // counterpart of veth0 in the sysfs fixture.
    f.check(route->kind == IfaceKind::other, "veth is not 'other'");
    f.check(route->gateway == IpAddr::parse("192.0.2.1"), "wrong gateway");

    f.check(reader.on_link(*IpAddr::parse("192.0.2.50")), "192.0.2.50 is not on-link");
    // The kernel sends other traffic by the tunnel's default (its lower metric), while the line
    // stays veth0: that egress goes through the tunnel.
    auto far = reader.egress(*IpAddr::parse("198.51.100.1"));
    f.check(far && far->iface == "tun0" && far->tunnel == TunnelType::tun && vpn::through_tunnel(route, *far),
            "egress of 198.51.100.1 through tun0");
    auto routed = reader.egress(*IpAddr::parse("203.0.113.5"));  // a route of its own via the router
    f.check(routed && routed->iface == "veth0" && routed->gateway == IpAddr::parse("192.0.2.1") &&
                !routed->tunnel && !vpn::through_tunnel(route, *routed),
            "egress of 203.0.113.5");
    auto split = reader.egress(*IpAddr::parse("100.64.0.1"));  // inside 0.0.0.0/1: tun0
    f.check(split && split->iface == "tun0" && split->tunnel == TunnelType::tun && !split->gateway,
            "egress of 100.64.0.1 through tun0");
    f.check(split && vpn::through_tunnel(route, *split), "tun0 egress not through the tunnel");
    f.check(!reader.on_link(*IpAddr::parse("10.9.0.7")), "a tunnel network counted as on-link");
    auto tap = reader.egress(*IpAddr::parse("10.10.0.7"));
    f.check(tap && tap->iface == "tap0" && !tap->tunnel, "a tap device counted as a tunnel");

    // The namespace has no IPv6 route to this address, so the kernel answers with an error. The
    // time limit shows that the reader takes the error as its answer and does not wait for a reply
    // until a timeout.
    auto t0 = std::chrono::steady_clock::now();
    auto none = reader.egress(*IpAddr::parse("2001:db8::1"));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.check(!none, "egress of an address without a route answered");
    f.check(took < 1.5, "egress without a route took " + std::to_string(took) + " s");

    f.check(reader.gateway_mac(*route) == std::optional<std::string>("02:00:00:00:00:01"), "gateway MAC");
    auto c = reader.counters(*route);
    f.check(c.has_value(), "no counters for veth0");
    // Frames sent now show in the next reading from the files the first one left open.
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    for (int i = 0; i < 3; ++i) {
      (void)::sendto(udp.get(), "x", 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    auto later = reader.counters(*route);
    // At least three more and not exactly three, because the kernel may send frames of its own on
    // the interface between the two readings.
    f.check(c && later && later->tx_packets >= c->tx_packets + 3, "the counters did not move with the frames sent");

    // Without the physical default, the tunnel's default is the only way.
    testing::ip(f, {"route", "del", "default", "via", "192.0.2.1", "dev", "veth0", "metric", "100"});
    auto only_tun = reader.default_route();
    f.check(only_tun && only_tun->iface == "tun0" && !only_tun->gateway, "tunnel-only default");
  });
}

// The gateway's address as the reader gives it, beside what the whole table gives, while the
// entries change: its own interface's entry, an incomplete one, only another interface's.
TEST(RouteNetns, GatewayMacAnswersAsTheWholeTable) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    if (!testing::ip(f, {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"})) return;
    testing::ip(f, {"link", "add", "veth2", "type", "veth", "peer", "name", "veth3"});
    for (const char* dev : {"veth0", "veth1", "veth2", "veth3"}) testing::ip(f, {"link", "set", dev, "up"});
    testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "veth0"});
    testing::ip(f, {"addr", "add", "198.51.100.2/24", "dev", "veth2"});
    testing::ip(f, {"route", "add", "default", "via", "192.0.2.1", "dev", "veth0"});
    LinuxRouteReader reader;
    const auto route = reader.default_route();
    f.check(route && route->index == if_nametoindex("veth0"), "no default route on veth0");
    if (!route) return;
    const IpAddr gw = *IpAddr::parse("192.0.2.1");
    // An independent answer from a fresh dump, with the same MAC filter applied. Comparing against
    // it checks that the quick single-entry path does not change the result. A failed dump gives
    // nothing, which the comparison with the reader would show wherever an address is expected.
    auto table = [&]() -> std::optional<std::string> {
      auto dump = netlink::exchange(netlink::neigh_dump_request(AF_INET, netlink::next_seq()));
      if (!dump) return std::nullopt;
      auto mac = neighbour_mac(netlink::parse_neighbours(*dump), gw, route->index);
      if (mac && !usable_mac(*mac)) return std::nullopt;
      return mac;
    };
    auto same = [&](const std::string& when, const std::optional<std::string>& want) {
      // Repeating the call matters because a reply left unread, or a sequence number that is out
      // of step, would show only from the second reading on.
      for (int i = 0; i < 3; ++i) {  // the kept socket answers again and again
        const auto got = reader.gateway_mac(*route);
        f.check(got == want, when + ": the reader gave " + got.value_or("none"));
        f.check(got == table(), when + ": the reader and the whole table differ");
      }
    };
    same("no entry", std::nullopt);
    // The gateway's address is entered on veth2, which the route does not use. The reader's single
    // get for veth0 finds nothing, and it must then fall back to the table.
    testing::ip(f, {"neigh", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:02", "dev", "veth2", "nud", "permanent"});
    same("only another interface's entry", "02:00:00:00:00:02");
    // Now both interfaces have an entry, and the route's own one wins although it is only stale
    // while the other is permanent.
    testing::ip(f, {"neigh", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", "veth0", "nud", "stale"});
    same("the route's own entry", "02:00:00:00:00:01");
    testing::ip(f, {"neigh", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:03", "dev", "veth0", "nud", "reachable"});
    same("a changed address", "02:00:00:00:00:03");
    // Removing the entry brings back veth2's address, so the reader must not hold on to the MAC it
    // gave before.
    testing::ip(f, {"neigh", "del", "192.0.2.1", "dev", "veth0"});
    same("the own entry removed", "02:00:00:00:00:02");

    // The kernel answers the single get itself (not only the table behind it).
    auto one = netlink::exchange(netlink::neigh_get_request(gw, if_nametoindex("veth2"), netlink::next_seq()));
    f.check(one.has_value(), "the kernel refused a neighbour get");
    if (one) {
      const auto own = own_neighbour(netlink::parse_neighbours(*one), gw, if_nametoindex("veth2"));
      f.check(own.settled && own.mac == std::optional<std::string>("02:00:00:00:00:02"), "the get's entry");
    }
    // After the removal above, veth0 has no entry. The kernel reports that as an ENOENT error and
    // not as an empty answer, so callers have to read this error as "no entry".
    auto missing = netlink::exchange(netlink::neigh_get_request(gw, route->index, netlink::next_seq()));
    f.check(!missing && missing.error() == ENOENT, "a missing entry is not ENOENT");
  });
}

TEST(RouteNetns, NoDefaultRouteIsNothing) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    LinuxRouteReader reader;
    f.check(!reader.default_route(), "a default route in an empty namespace");
    f.check(!reader.egress(*IpAddr::parse("198.51.100.1")), "egress without any route");
    // The loopback address still has a route here, which shows that the empty answers above come
    // from missing routes and not from a reader that fails altogether.
    auto lo = reader.egress(*IpAddr::parse("127.0.0.1"));
    f.check(lo && lo->iface == "lo" && !lo->tunnel, "egress of 127.0.0.1");
  });
}

// The route follower reads the default route every second: reading it must never start a
// process. The test runs itself again under strace; that traced run reads routes in a loop, and
// the trace must show no program executed but the test binary itself.
TEST(RouteNoSpawn, DefaultRouteLoopStartsNoProcess) {
  // This branch runs only in the traced child. It has to come before the strace lookup, or the
  // child would start a trace of its own.
  if (test_support::being_traced()) {
    RouteReader& reader = system_routes();
    // Fifty rounds cover both the first reading, which may open sockets and files, and the later
    // ones that can use them again.
    for (int i = 0; i < 50; ++i) {
      auto route = reader.default_route();
      (void)reader.egress(*IpAddr::parse("127.0.0.1"));
      if (route) {
        (void)reader.gateway_mac(*route);
        (void)reader.counters(*route);
      }
    }
    return;
  }
  // Without the tool there is nothing to observe, so the test is skipped and not passed.
  if (::access(test_support::strace_path, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace to watch for started processes";
  auto traced = test_support::rerun_traced("execve,execveat,fork,vfork,clone3");
  ASSERT_TRUE(traced) << traced.error();
  const std::string& trace = traced->trace;
  // Some environments forbid tracing. The failure is then strace's own and says nothing about the
  // reader, so it is a skip; any other failed run falls through to the assertion below.
  if (!traced->run.success && trace.find("PTRACE") != std::string::npos) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_TRUE(traced->run.success) << traced->run.text;
  // The trace proves something only if the child really ran this one test. A name filter that
  // matched nothing would also exit successfully with a clean trace, and this line rules that out.
  EXPECT_NE(traced->run.text.find("[  PASSED  ] 1 test"), std::string::npos) << traced->run.text;
  std::size_t execs = 0;
  // The opening bracket keeps execveat calls out of this count, so they are searched for
  // separately below. Moving one character past each hit is enough to find the next.
  for (std::size_t at = trace.find("execve("); at != std::string::npos; at = trace.find("execve(", at + 1)) ++execs;
  EXPECT_EQ(execs, 1u) << trace;  // the test program itself, nothing more
  EXPECT_EQ(trace.find("vfork("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("execveat("), std::string::npos) << trace;
}

}  // namespace
}  // namespace tolvaran::platform
