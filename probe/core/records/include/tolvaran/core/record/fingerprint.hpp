// The network a minute was measured on: an opaque, stable name for it (the fingerprint), so that
// history is grouped per network and a network is recognised when the computer comes back to
// it, and what kind of network the gateway belongs to: a phone's or computer's hotspot
// ("tether"), a private network or a public one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/context.hpp"

namespace tolvaran::fingerprint {

// 64 lower-case hexadecimal digits: SHA-256 over the five parts, each followed by one zero byte
// (the last one too), in this order: the device's salt (raw bytes), the gateway's address text,
// the gateway's MAC text with its ASCII letters lower-cased (empty when none is known), the
// route's interface name and its kind word. Only the MAC is lower-cased, so one router reads the
// same whichever way the system spells its address. Needs `crypto::init()`.
std::string fingerprint(std::string_view salt, std::string_view gateway, std::string_view mac, std::string_view iface,
                        std::string_view kind);

// The same for the current default route: the gateway's text (empty without one), the MAC
// found for it (left out when absent or not `platform::usable_mac`), the route's `device` and
// the word of its kind.
std::string fingerprint(std::span<const std::uint8_t, 16> salt, const platform::Route& route,
                        const std::optional<std::string>& mac);

// A hotspot's platform ("ios", "android", "windows") and the label people know it by.
struct Tether {
  std::string platform;
  std::string label;
  friend bool operator==(const Tether&, const Tether&) = default;
};

// Whether an IPv4 gateway lies in a hotspot's usual range: 172.20.10.0/28 an iPhone's,
// 192.168.43.0/24 and 192.168.42.0/24 an Android phone's, 192.168.137.0/24 a Windows
// computer's; the first range that holds it answers. IPv6 and text that is no address: none.
std::optional<Tether> tether_from_gateway(std::string_view gateway);

// tether for a hotspot range; private for loopback, RFC 1918, link-local and carrier-grade NAT
// space (IPv4), for ::1, fc00::/7 and fe80::/10 (IPv6), and for text that is no address;
// public for everything else.
wire::NetworkKind network_kind(std::string_view gateway);

// Whether `address` lies in `range`, written "a.b.c.d/n" with n from 0 to 32 in decimal. A range
// that does not read that way holds nothing; IPv6 addresses are in no range.
bool in_range(const platform::IpAddr& address, std::string_view range);

}  // namespace tolvaran::fingerprint
