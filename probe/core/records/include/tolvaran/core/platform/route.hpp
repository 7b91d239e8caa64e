// The default route and the counters of an interface, as the platform layer reports them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::platform {

// What an interface is. The words "wifi", "ethernet" and "other" are how the kind is written in
// log lines and in the network fingerprint.
enum class IfaceKind : std::uint8_t { wifi, ethernet, other };

inline constexpr json::Words<IfaceKind, 3> iface_kind_words{{"wifi", "ethernet", "other"}};
constexpr const auto& json_words(IfaceKind) { return iface_kind_words; }
constexpr std::string_view word(IfaceKind k) { return iface_kind_words.word(k); }

// The default route of the physical line.
struct Route {
  std::string iface;              // interface name, such as eth0 or wlan0
  std::string device;             // the same name; the network fingerprint is computed from this copy
  std::uint32_t index = 0;        // interface index; 0 when the name is not known to the system
  IfaceKind kind = IfaceKind::other;
  std::optional<IpAddr> gateway;  // the next hop; empty when the route has none

  // Same network: the same interface name and the same gateway (both absent, or same family and
  // address); device, index and kind take no part.
  static bool same_network(const Route& a, const Route& b);

  friend bool operator==(const Route&, const Route&) = default;
};

// The counters of one interface since it came up.
struct Counters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};

}  // namespace tolvaran::platform
