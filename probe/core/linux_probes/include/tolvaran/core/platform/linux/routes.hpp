// The Linux route reader and the pieces it is made of: sysfs for the interface kind and
// counters, rtnetlink answers (platform/linux/netlink.hpp) turned into table rows, egress
// answers and neighbour entries, and /proc/net/arp where rtnetlink gives no neighbours. The
// pieces work on plain values, so they are tested on fixtures; `LinuxRouteReader` is the thin
// glue that asks the kernel.
//
// Included by the Linux sources and tests only; everyone else takes a `RouteReader` from
// `system_routes()`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/linux/netlink.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/core/platform/vpn_route.hpp"

namespace tolvaran::platform {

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
// What the kernel's one entry for `gateway` on interface `index` (a neighbour get, no dump) tells:
// a complete entry there settles the reading as `neighbour_mac` over the whole table would (that
// entry answers, with its address or without one); anything else (no entry, an incomplete one, no
// index) settles nothing, since the whole table may still hold the address on another interface.
struct OwnNeighbour {
  bool settled = false;
  std::optional<std::string> mac;
  friend bool operator==(const OwnNeighbour&, const OwnNeighbour&) = default;
};
OwnNeighbour own_neighbour(std::span<const netlink::NeighRow> rows, const IpAddr& gateway, std::uint32_t index);
// The same from the text of /proc/net/arp (complete entries, flag 0x2), the one on `iface` first.
std::optional<std::string> proc_arp_mac(std::string_view text, const IpAddr& gateway, std::string_view iface);

// The counters of one interface from its statistics files, kept open between readings: a read
// from the start of an open sysfs file shows the value of that moment, so a reading twice a
// second costs four reads instead of four path walks, opens and closes. The files stay those of
// the interface of that name and index: another name, another index (the name moved to another
// device, or the device came back) or a failed read opens them again. Without an index (0) every
// reading opens the files afresh. Safe to share between threads.
class CounterFiles {
 public:
  explicit CounterFiles(std::string sys_class_net = "/sys/class/net") : root_(std::move(sys_class_net)) {}
  std::optional<Counters> read(std::string_view name, std::uint32_t index);

 private:
  bool open(std::string_view name, std::uint32_t index);
  std::optional<Counters> read_open();

  std::mutex lock_;
  std::string root_;
  std::string name_;
  std::uint32_t index_ = 0;
  std::array<UniqueFd, 4> files_;  // rx_bytes, tx_bytes, rx_packets, tx_packets
};

class LinuxRouteReader final : public RouteReader {
 public:
  std::optional<Route> default_route() override;
  std::optional<vpn::Egress> egress(const IpAddr& dst) override;
  std::optional<std::string> gateway_mac(const Route& route) override;
  std::optional<Counters> counters(const Route& route) override;

 private:
  CounterFiles counter_files_;
  // The gateway's address is read twice a second: one kept socket asks for the one entry.
  std::mutex neighbour_lock_;
  netlink::Channel neighbour_channel_;
};

// The kernel's own announcements: a routing socket that joined the groups of link, address,
// route and policy-rule changes (IPv4 and IPv6). A look reads every queued message without
// waiting; a lost message (the socket's queue overflowed) counts as a change. Without such a
// socket every look answers "changed".
class LinuxRouteChanges final : public RouteChanges {
 public:
  LinuxRouteChanges();
  bool changed() override;

 private:
  UniqueFd fd_;
  bool first_ = true;
};

}  // namespace tolvaran::platform
