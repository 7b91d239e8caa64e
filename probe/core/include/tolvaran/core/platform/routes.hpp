// Which way traffic leaves this machine: the default route of the physical line with its
// interface kind, the egress towards one address, the on-link test, the gateway's hardware
// address and the counters of an interface.
//
// One interface, `RouteReader`, with the Linux implementation (rtnetlink for routes, links and
// neighbours; sysfs for the interface kind and counters; no process is ever started, since the
// route follower reads the default route every second) and a fake for tests. Every operation
// fails soft: an absent answer (or false), nothing logged.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/linux/netlink.hpp"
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

// The process-wide Linux reader.
RouteReader& system_routes();

// Whether a MAC text is usable: its hexadecimal digits (other characters ignored) exist and are
// neither all 0 nor all f.
bool usable_mac(std::string_view text);

// ---- Linux ----

// What sysfs tells about an interface's kind: `wireless` or `phy80211` present: Wi-Fi; link type
// 1 with a `device` link (a real card): Ethernet; else other. The root is a parameter for tests.
IfaceKind iface_kind(std::string_view name, std::string_view sys_class_net = "/sys/class/net");
// statistics/{rx,tx}_{bytes,packets} of the interface; nothing when any of the four is missing
// or not a number.
std::optional<Counters> sysfs_counters(std::string_view name, std::string_view sys_class_net = "/sys/class/net");
// Whether a name can be used as one path component under /sys/class/net.
bool safe_iface_name(std::string_view name);

// The tunnel kind of one link by its facts. A type-less link that the kernel names a
// point-to-point kind (wireguard, tun, xfrm) counts as point-to-point even without the flag.
std::optional<vpn::TunnelType> link_tunnel(const netlink::LinkFacts& link);

// The table rows of a route dump: IPv4 unicast routes of the main table that are default routes
// or host routes, ordered by metric (lowest first), then dump order, with their interface names
// and tunnel flags. Rows whose interface has no name are left out.
std::vector<vpn::TableRoute> table_rows(std::span<const netlink::RouteRow> rows,
                                        const std::function<std::optional<std::string>(std::uint32_t)>& name_of,
                                        const std::function<bool(std::uint32_t, const std::string&)>& is_tunnel);

// The egress of a route-lookup answer: nothing for an unreachable, blackhole or prohibit answer
// or one without an interface.
std::optional<vpn::Egress> egress_of(const netlink::RouteRow& answer, std::string iface,
                                     std::optional<vpn::TunnelType> tunnel);

// The hardware address of `gateway` among neighbour entries: complete entries only; the entry on
// interface `index` (when not 0) answers, even when it holds no 6-byte address; else the first
// entry found does.
std::optional<std::string> neighbour_mac(std::span<const netlink::NeighRow> rows, const IpAddr& gateway,
                                         std::uint32_t index);
// The same from the text of /proc/net/arp (complete entries, flag 0x2), the one on `iface` first.
std::optional<std::string> proc_arp_mac(std::string_view text, const IpAddr& gateway, std::string_view iface);

class LinuxRouteReader final : public RouteReader {
 public:
  std::optional<Route> default_route() override;
  std::optional<vpn::Egress> egress(const IpAddr& dst) override;
  std::optional<std::string> gateway_mac(const Route& route) override;
  std::optional<Counters> counters(const Route& route) override;
};

// ---- fake ----

// Answers what a test set. Safe to share between threads.
class FakeRouteReader final : public RouteReader {
 public:
  void set_default_route(std::optional<Route> r);
  void set_egress(const IpAddr& dst, std::optional<vpn::Egress> e);
  void set_gateway_mac(std::optional<std::string> mac);
  void set_counters(std::optional<Counters> c);
  int default_route_reads() const;

  std::optional<Route> default_route() override;
  std::optional<vpn::Egress> egress(const IpAddr& dst) override;
  std::optional<std::string> gateway_mac(const Route& route) override;
  std::optional<Counters> counters(const Route& route) override;

 private:
  mutable std::mutex lock_;
  std::optional<Route> route_;
  std::vector<std::pair<IpAddr, std::optional<vpn::Egress>>> egress_;
  std::optional<std::string> mac_;
  std::optional<Counters> counters_;
  int reads_ = 0;
};

}  // namespace tolvaran::platform
