// The tunnel kind of a Linux interface from its link type (ARPHRD_*), its point-to-point flag
// and its name. The route reader takes the type and flag from rtnetlink's link answer; where no
// answer came, only the name is known.
//
// Included by the Linux sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvaran/core/platform/vpn.hpp"

namespace tolvaran::vpn {

// Linux link types (ARPHRD_*) that the tunnel rule names. Spelled out here because the C
// library's <net/if_arp.h> lacks some of them (ip6gre) and the kernel's own header clashes with it.
namespace arphrd {
inline constexpr std::uint16_t ether = 1;
inline constexpr std::uint16_t ppp = 512;
inline constexpr std::uint16_t tunnel = 768;
inline constexpr std::uint16_t tunnel6 = 769;
inline constexpr std::uint16_t sit = 776;
inline constexpr std::uint16_t ipgre = 778;
inline constexpr std::uint16_t ip6gre = 823;
inline constexpr std::uint16_t none = 0xFFFE;
}  // namespace arphrd

// The tunnel kind of an interface from its link type, point-to-point flag and name. With a known
// type: PPP is a tunnel of default kind ppp; the IP-in-IP, SIT and GRE types are tunnels of
// default kind tunnel; a type-less point-to-point device (tun, WireGuard) is a tunnel of default
// kind tunnel; every other type (Ethernet-typed tap devices included) is none, whatever the name.
// With no known type the name decides (it begins with tun, tap, wg, ppp, utun, ipsec or tailscale,
// or contains wireguard or wintun). The kind then comes from the name (`kind_by_name`).
std::optional<TunnelType> linux_tunnel(bool type_known, std::uint16_t type, bool point_to_point,
                                       std::string_view name);

// The tunnel kind the kernel's own link kind (IFLA_INFO_KIND) tells, for a link already known to
// be a tunnel: "wireguard" is wireguard and "ppp" is ppp whatever the name; the IP-in-IP, GRE,
// VTI and xfrm kinds are tunnel; "tun" (the device of every user-space VPN: Tailscale,
// wireguard-go, OpenVPN) is tun unless the name tells which (`kind_by_name`). Nothing for an
// empty or unknown kind, where the link type and the name decide.
std::optional<TunnelType> kind_by_link_kind(std::string_view kind, std::string_view name);

}  // namespace tolvaran::vpn
