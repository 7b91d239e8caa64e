// The route side of VPN detection: where the kernel sends traffic for one destination (`Egress`),
// the rows of the routing table as the platform reads them (`TableRoute`), which interfaces are
// tunnels and of what kind, which default route is the physical line, and whether one egress goes
// through a tunnel.
//
// The rule: a route goes through a tunnel when it leaves by another interface than the physical
// default route and that interface is a tunnel by its link type; names only label the kind, and
// decide only where no link type could be read. Reading the link type is the platform's part
// (platform/linux/tunnel.hpp); what is here is plain logic over the values it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/vpn.hpp"

namespace tolvaran::vpn {

// Where the kernel would send traffic for one destination.
struct Egress {
  std::string iface;                          // outgoing interface name
  std::uint32_t index = 0;                    // interface index, 0 when not known
  std::optional<platform::IpAddr> gateway;    // next hop; empty when the destination is on-link
  std::optional<TunnelType> tunnel;           // the interface's tunnel kind; empty when no tunnel
  friend bool operator==(const Egress&, const Egress&) = default;
};

// One IPv4 routing-table row: a default route or a host route.
struct TableRoute {
  std::string iface;                        // outgoing interface
  std::uint32_t order = 0;                  // position among the rows given, from 0
  bool tunnel = false;                      // the interface is a tunnel
  bool cloned = false;                      // the kernel cloned the route (a cache entry)
  std::optional<platform::IpAddr> gateway;  // the next hop, when the row has one
  std::uint8_t prefix = 0;                  // 0 for a default route, 32 for a host route
  friend bool operator==(const TableRoute&, const TableRoute&) = default;
};

// The route of the physical line: its interface and gateway.
struct LineRoute {
  std::string iface;
  std::optional<platform::IpAddr> gateway;
  friend bool operator==(const LineRoute&, const LineRoute&) = default;
};

// The kind a tunnel's name tells, first match wins, on the ASCII-lower-cased name: tailscale;
// wireguard (begins wg, contains wireguard or nordlynx); for names of 3 bytes or more ppp
// (begins ppp), tun (begins tun, utun with 4 bytes or more, tap); tun (contains wintun, openvpn,
// tap-windows); else `fallback`.
TunnelType kind_by_name(std::string_view name, TunnelType fallback);

// The route of the physical line among the rows, lowest order first in each pass: the first
// default row with a gateway on a non-tunnel interface; else the first default row R, unless a
// host row with a gateway, not cloned, leaving by another interface than R's exists (the way to
// a VPN server over the real router), which is preferred; none without a default row.
std::optional<LineRoute> line_route(std::span<const TableRoute> rows);

// Whether `egress` goes through a tunnel: never without a tunnel kind; always when there is no
// default route; otherwise when it leaves by another interface than the route's (compared by
// index when both are non-zero, else by name).
bool through_tunnel(const std::optional<platform::Route>& route, const Egress& egress);

}  // namespace tolvaran::vpn
