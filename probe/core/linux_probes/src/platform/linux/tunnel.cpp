/*
 * Decides whether a Linux interface is a tunnel and of which type, from its numeric link type or
 * from its link kind string. A known numeric type settles whether it is a tunnel and the name only
 * refines the answer; the name decides alone when the type is unknown. An empty result means no
 * tunnel was recognised.
 */
#include "tolvaran/core/platform/linux/tunnel.hpp"

#include <net/if_arp.h>

#include <array>
#include <cctype>
#include <string>

#include "tolvaran/core/platform/vpn_route.hpp"

namespace tolvaran::vpn {

// The types the C library does name must agree with the table.
static_assert(arphrd::ether == ARPHRD_ETHER && arphrd::ppp == ARPHRD_PPP && arphrd::tunnel == ARPHRD_TUNNEL &&
              arphrd::tunnel6 == ARPHRD_TUNNEL6 && arphrd::sit == ARPHRD_SIT && arphrd::ipgre == ARPHRD_IPGRE &&
              arphrd::none == ARPHRD_NONE);

std::optional<TunnelType> linux_tunnel(bool type_known, std::uint16_t type, bool point_to_point,
                                       std::string_view name) {
  if (type_known) {
    switch (type) {
      case arphrd::ppp: return kind_by_name(name, TunnelType::ppp);
      case arphrd::tunnel:
      case arphrd::tunnel6:
      case arphrd::sit:
      case arphrd::ipgre:
      case arphrd::ip6gre: return kind_by_name(name, TunnelType::tunnel);
      case arphrd::none:
        // This type alone is not enough: without the point-to-point flag the interface is not
        // taken for a tunnel.
        if (point_to_point) return kind_by_name(name, TunnelType::tunnel);
        return std::nullopt;
      // A known type never falls through to the name prefixes: an Ethernet-type "tap0" gives
      // nothing here, yet counts as a tunnel when its type is unknown.
      default: return std::nullopt;
    }
  }
  std::string n(name);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view prefix : {"tun", "tap", "wg", "ppp", "utun", "ipsec", "tailscale"}) {
    if (n.starts_with(prefix)) return kind_by_name(name, TunnelType::tunnel);
  }
  if (n.find("wireguard") != std::string::npos || n.find("wintun") != std::string::npos) {
    return kind_by_name(name, TunnelType::tunnel);
  }
  return std::nullopt;
}

std::optional<TunnelType> kind_by_link_kind(std::string_view kind, std::string_view name) {
  if (kind == "wireguard") return TunnelType::wireguard;
  if (kind == "ppp") return TunnelType::ppp;
  if (kind == "tun") return kind_by_name(name, TunnelType::tun);
  static constexpr std::array<std::string_view, 8> ip_tunnels{"gre", "ip6gre", "ipip", "sit",
                                                              "ip6tnl", "vti", "vti6", "xfrm"};
  for (std::string_view k : ip_tunnels) {
    if (kind == k) return TunnelType::tunnel;
  }
  return std::nullopt;
}

}  // namespace tolvaran::vpn
