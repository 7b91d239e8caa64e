// Which way traffic leaves this machine: the default route of the physical line with its
// interface kind, the egress towards one address, the on-link test, the gateway's hardware
// address and the counters of an interface.
//
// One interface, `RouteReader`; the process-wide reader comes from `system_routes()`. The Linux
// reader (platform/linux/routes.hpp) asks rtnetlink for routes, links and neighbours and sysfs
// for the interface kind and counters, and never starts a process, since the route follower
// reads the default route every second. Tests answer with `FakeRouteReader` (testing library).
// Every operation fails soft: an absent answer (or false), nothing logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"

namespace tolvaran::platform {

class RouteReader {
 public:
  virtual ~RouteReader() = default;
  // The default route of the physical line.
  virtual std::optional<Route> default_route() = 0;
  // The interface and gateway the kernel would use towards `dst`, and whether that interface is
  // a tunnel.
  virtual std::optional<vpn::Egress> egress(const IpAddr& dst) = 0;
  // The gateway's hardware address, aa:bb:cc:dd:ee:ff, when usable; IPv4 gateways only.
  virtual std::optional<std::string> gateway_mac(const Route& route) = 0;
  virtual std::optional<Counters> counters(const Route& route) = 0;

  // On a directly attached network: an egress with no gateway and no tunnel.
  bool on_link(const IpAddr& dst);
};

// The process-wide reader of this platform.
RouteReader& system_routes();

// Tells whether the kernel's routing state (routes, policy rules, addresses, links) may have
// changed since the last look, so that a reader of it can skip a read that would give what it
// gave before. Tests announce changes by hand with `FakeRouteChanges` (testing library).
class RouteChanges {
 public:
  virtual ~RouteChanges() = default;
  // True when a change was announced since the previous call, on the first call, and on every
  // call once changes cannot be watched (so the caller reads as often as it would without).
  // Never blocks.
  virtual bool changed() = 0;
};

// The process-wide watch of this platform, for one reader (each look takes what came since the
// previous one).
RouteChanges& system_route_changes();

// Whether a MAC text is usable: its hexadecimal digits (other characters ignored) exist and are
// neither all 0 nor all f.
bool usable_mac(std::string_view text);

}  // namespace tolvaran::platform
