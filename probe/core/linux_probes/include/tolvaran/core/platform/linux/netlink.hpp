// A small rtnetlink client: the requests the route layer sends, one bounded exchange with the
// kernel, and readers of the kernel's answers (routes, links, neighbours) that work on plain bytes,
// so they can be tested with byte fixtures.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/ip.hpp"

namespace tolvaran::platform::netlink {

// One route message.
struct RouteRow {
  std::uint8_t family = 0;
  std::uint8_t dst_len = 0;
  std::uint32_t table = 0;  // RTA_TABLE when given, else the header's table
  std::uint8_t type = 0;    // RTN_*
  std::uint32_t flags = 0;  // RTM_F_*
  std::optional<IpAddr> dst;
  std::optional<IpAddr> gateway;  // RTA_GATEWAY or RTA_VIA; for several next hops, the first one's
  std::uint32_t oif = 0;          // for several next hops, the first one's
  std::optional<std::uint32_t> priority;
  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

// One link message: what the tunnel rule needs of an interface.
struct LinkFacts {
  std::uint32_t index = 0;
  std::uint16_t type = 0;   // ARPHRD_*
  std::uint32_t flags = 0;  // IFF_*
  std::string name;
  std::string kind;  // IFLA_INFO_KIND ("wireguard", "tun", "veth", …), empty when not given
  friend bool operator==(const LinkFacts&, const LinkFacts&) = default;
};

// One neighbour (ARP) entry.
struct NeighRow {
  std::uint32_t ifindex = 0;
  std::uint16_t state = 0;  // NUD_*
  std::optional<IpAddr> dst;
  std::vector<std::uint8_t> lladdr;
  friend bool operator==(const NeighRow&, const NeighRow&) = default;
};

// The route messages among `bytes` (a run of netlink messages); other messages are skipped, and
// a message that runs past the data ends the walk.
std::vector<RouteRow> parse_routes(std::span<const std::uint8_t> bytes);
std::vector<LinkFacts> parse_links(std::span<const std::uint8_t> bytes);
std::vector<NeighRow> parse_neighbours(std::span<const std::uint8_t> bytes);

// Requests. `seq` tells the answers to this request apart.
std::vector<std::uint8_t> route_dump_request(std::uint8_t family, std::uint32_t seq);
std::vector<std::uint8_t> route_get_request(const IpAddr& dst, std::uint32_t seq);
std::vector<std::uint8_t> link_dump_request(std::uint32_t seq);
std::vector<std::uint8_t> link_get_request(std::uint32_t index, std::uint32_t seq);
std::vector<std::uint8_t> neigh_dump_request(std::uint8_t family, std::uint32_t seq);
// The one neighbour entry of `dst` on interface `index`, without a dump. Kernels before 5.0 refuse
// it (EINVAL or EOPNOTSUPP); a missing entry is ENOENT.
std::vector<std::uint8_t> neigh_get_request(const IpAddr& dst, std::uint32_t index, std::uint32_t seq);

// The next request number of this process (atomic, from 1).
std::uint32_t next_seq();

// Sends one request on a fresh NETLINK_ROUTE socket and collects the kernel's answer messages to
// it: up to the end-of-dump message for a dump, else the first answer. At most 8 MiB and one
// second per read. The error is an errno value: the kernel's refusal (ENETUNREACH for no route)
// or a socket failure (ETIMEDOUT when no answer came).
std::expected<std::vector<std::uint8_t>, int> exchange(std::span<const std::uint8_t> request);

// A NETLINK_ROUTE socket kept open for exchanges that repeat every second or so, saving the
// socket's making and closing and the receive buffer's allocation each time. One exchange at a
// time: the owner keeps it to one thread or behind a lock. Answers to an earlier request that
// timed out still arrive on the socket; they carry another request number and are dropped. A
// socket that failed is closed and the next exchange opens a fresh one.
class Channel {
 public:
  // The same as the free `exchange`, on the kept socket.
  std::expected<std::vector<std::uint8_t>, int> exchange(std::span<const std::uint8_t> request);

 private:
  UniqueFd fd_;
  std::unique_ptr<std::uint8_t[]> buf_;
};

}  // namespace tolvaran::platform::netlink
