// Whether the probes of a minute leave this machine through a VPN tunnel, condensed into one
// sighting: the tunnel interface that carries most probes, its kind, which probes go through a
// tunnel and how many probes were looked at. A sighting becomes the minute's `vpn` record, the
// detail of the journal's VPN event and, through `identity`, the key under which speed checks,
// events and baselines of one tunnel are matched.
//
// Plain functions of their arguments: the default route and each probe's egress come from the
// route reader (platform/routes.hpp); the wording comes from the built-in VPN table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"
#include "tolvaran/core/platform/context.hpp"

namespace tolvaran::vpn {

// One probe as the sighting sees it: its instrument key and the way its target leaves this
// machine, absent when that route could not be read.
struct ProbeEgress {
  std::string key;
  std::optional<Egress> egress;
  friend bool operator==(const ProbeEgress&, const ProbeEgress&) = default;
};

// The longest interface name a wire record or a tunnel key keeps, and the longest exit.
inline constexpr std::size_t iface_max_bytes = 64;
inline constexpr std::size_t exit_max_bytes = 16;
// The most probe keys a wire record lists.
inline constexpr std::size_t via_max = 32;

struct Sighting {
  std::string iface;             // the tunnel interface that carries the most probes
  std::vector<std::string> via;  // keys of every probe through any tunnel, in the order given
  std::uint64_t probed = 0;      // probes whose route was read
  TunnelType tunnel_type = TunnelType::tunnel;

  // Fewer probes through a tunnel than were read: a split tunnel.
  bool partial() const { return via.size() < probed; }

  // The minute's `vpn` record: the interface cut to 64 bytes at a character boundary, the
  // scope (decided on the whole lists), the first 32 keys, `probed` at most 32, and `since`,
  // the Unix second the sighting began.
  wire::Vpn wire(std::int64_t since) const;

  // The journal event's detail: "Measured through a VPN (wg0)", or "Partly measured through a
  // VPN (wg0)" for a split tunnel; the interface name whole.
  std::string detail() const;

  friend bool operator==(const Sighting&, const Sighting&) = default;
};

// Whether the probes reach the router by the plain line: a default route with a gateway, at
// least one probe whose route was read, and every such route leaving by the default route's
// interface, through no tunnel, with no next hop or the default route's gateway.
bool router_reached_directly(const std::optional<platform::Route>& route, std::span<const ProbeEgress> probes);

// The sighting over the probes: those whose route was read are counted; those that go through a
// tunnel (`through_tunnel`) are listed and tallied by interface. The interface with the highest
// tally wins, the first seen on a tie; its kind is that of its first probe. None when no probe
// goes through a tunnel: a tunnel that carries no probe is no VPN.
std::optional<Sighting> sight(const std::optional<platform::Route>& route, std::span<const ProbeEgress> probes);

// The tunnel key: the interface name cut to 64 bytes, then, when the exit is given and not
// empty, "@" and the exit cut to 16 bytes (both at a character boundary): "wg0@FRA". One
// interface behind two exits gives two keys.
std::string identity(std::string_view iface, std::optional<std::string_view> exit);

}  // namespace tolvaran::vpn
