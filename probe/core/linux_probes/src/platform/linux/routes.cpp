// The Linux route layer: rtnetlink and sysfs only, so that reading the default route every
// second never starts a process.
#include "tolvaran/core/platform/linux/routes.hpp"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/platform/linux/tunnel.hpp"

namespace tolvaran::platform {
namespace {

// The first `cap` bytes of a small kernel file (sysfs, procfs); nothing when it cannot be opened
// or read, or is not a regular file (not a link, never a FIFO that would block).
std::optional<std::string> read_small(const std::string& path, std::size_t cap) {
  auto read = statefile::read_file_capped(path, cap);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

bool present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string mac_text(std::span<const std::uint8_t> b) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

std::optional<std::string> index_name(std::uint32_t index) {
  if (index == 0) return std::nullopt;
  char buf[IF_NAMESIZE] = {};
  if (!if_indextoname(index, buf)) return std::nullopt;
  return std::string(buf);
}

std::uint32_t name_index(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return 0;
  return if_nametoindex(name.c_str());
}

}  // namespace

RouteReader& system_routes() {
  // Never destroyed: threads that read routes may still run while the process ends.
  static RouteReader* reader = new LinuxRouteReader();
  return *reader;
}

bool safe_iface_name(std::string_view name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

IfaceKind iface_kind(std::string_view name, std::string_view sys_class_net) {
  if (!safe_iface_name(name)) return IfaceKind::other;
  const std::string base = std::string(sys_class_net) + "/" + std::string(name);
  if (present(base + "/wireless") || present(base + "/phy80211")) return IfaceKind::wifi;
  auto type = read_small(base + "/type", 64);
  if (type && parse_u64(*type) == std::uint64_t{ARPHRD_ETHER} && present(base + "/device")) return IfaceKind::ethernet;
  return IfaceKind::other;
}

std::optional<Counters> sysfs_counters(std::string_view name, std::string_view sys_class_net) {
  if (!safe_iface_name(name)) return std::nullopt;
  const std::string base = std::string(sys_class_net) + "/" + std::string(name) + "/statistics/";
  auto one = [&](const char* file) -> std::optional<std::uint64_t> {
    auto t = read_small(base + file, 64);
    if (!t) return std::nullopt;
    return parse_u64(*t);
  };
  auto rxb = one("rx_bytes"), txb = one("tx_bytes"), rxp = one("rx_packets"), txp = one("tx_packets");
  if (!rxb || !txb || !rxp || !txp) return std::nullopt;
  return Counters{*rxb, *txb, *rxp, *txp};
}

std::optional<vpn::TunnelType> link_tunnel(const netlink::LinkFacts& link) {
  bool ptp = (link.flags & IFF_POINTOPOINT) != 0;
  if (link.type == ARPHRD_NONE && (link.kind == "wireguard" || link.kind == "tun" || link.kind == "xfrm")) ptp = true;
  // The link type decides whether it is a tunnel; the kernel's kind, where it gives one, which.
  auto tunnel = vpn::linux_tunnel(true, link.type, ptp, link.name);
  if (!tunnel) return std::nullopt;
  return vpn::kind_by_link_kind(link.kind, link.name).value_or(*tunnel);
}

std::vector<vpn::TableRoute> table_rows(std::span<const netlink::RouteRow> rows,
                                        const std::function<std::optional<std::string>(std::uint32_t)>& name_of,
                                        const std::function<bool(std::uint32_t, const std::string&)>& is_tunnel) {
  std::vector<const netlink::RouteRow*> kept;
  for (const netlink::RouteRow& r : rows) {
    if (r.family != AF_INET || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST || r.oif == 0) continue;
    if (r.dst_len == 0 || (r.dst_len == 32 && r.dst)) kept.push_back(&r);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->priority.value_or(0) < b->priority.value_or(0); });
  std::vector<vpn::TableRoute> out;
  std::map<std::uint32_t, bool> tunnels;  // asked once per interface during one call
  for (const netlink::RouteRow* r : kept) {
    auto name = name_of(r->oif);
    if (!name || name->empty()) continue;
    auto t = tunnels.find(r->oif);
    if (t == tunnels.end()) t = tunnels.emplace(r->oif, is_tunnel(r->oif, *name)).first;
    vpn::TableRoute row;
    row.iface = *name;
    row.order = static_cast<std::uint32_t>(out.size());
    row.tunnel = t->second;
    row.cloned = (r->flags & RTM_F_CLONED) != 0;
    row.gateway = r->gateway;
    row.prefix = r->dst_len == 0 ? 0 : 32;
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<vpn::Egress> egress_of(const netlink::RouteRow& answer, std::string iface,
                                     std::optional<vpn::TunnelType> tunnel) {
  switch (answer.type) {
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW: return std::nullopt;
    default: break;
  }
  if (answer.oif == 0 || iface.empty()) return std::nullopt;
  return vpn::Egress{std::move(iface), answer.oif, answer.gateway, tunnel};
}

namespace {
constexpr std::uint16_t complete_states = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
}  // namespace

std::optional<std::string> neighbour_mac(std::span<const netlink::NeighRow> rows, const IpAddr& gateway,
                                         std::uint32_t index) {
  constexpr std::uint16_t complete = complete_states;
  std::optional<std::string> fallback;  // the first matching entry's address, if it has one
  bool seen = false;
  for (const netlink::NeighRow& n : rows) {
    if (!n.dst || *n.dst != gateway || (n.state & complete) == 0) continue;
    std::optional<std::string> mac;
    if (n.lladdr.size() == 6) mac = mac_text(n.lladdr);
    // The entry on the route's own interface answers, even when it holds no Ethernet address
    // (a point-to-point link): another interface's neighbour of the same address is another
    // network's device.
    if (index != 0 && n.ifindex == index) return mac;
    if (!seen) {
      seen = true;
      fallback = mac;
    }
  }
  return fallback;
}

OwnNeighbour own_neighbour(std::span<const netlink::NeighRow> rows, const IpAddr& gateway, std::uint32_t index) {
  if (index == 0) return {};
  for (const netlink::NeighRow& n : rows) {
    if (!n.dst || *n.dst != gateway || n.ifindex != index || (n.state & complete_states) == 0) continue;
    return {true, n.lladdr.size() == 6 ? std::optional<std::string>(mac_text(n.lladdr)) : std::nullopt};
  }
  return {};
}

std::optional<std::string> proc_arp_mac(std::string_view text, const IpAddr& gateway, std::string_view iface) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the header
  std::optional<std::string> fallback;
  bool seen = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string ip, hwtype, flags, mac, mask, dev;
    if (!(words >> ip >> hwtype >> flags >> mac >> mask >> dev)) continue;
    if (IpAddr::parse(ip) != gateway) continue;
    unsigned long f = 0;
    try {
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    if ((f & 0x2) == 0) continue;  // ATF_COM: only complete entries
    std::string lower = mac;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::optional<std::string> found;
    if (lower.size() == 17) found = lower;
    if (dev == iface) return found;  // the route's own interface answers, as above
    if (!seen) {
      seen = true;
      fallback = found;
    }
  }
  return fallback;
}

// ---- LinuxRouteReader ----

std::optional<Route> LinuxRouteReader::default_route() {
  auto answer = netlink::exchange(netlink::route_dump_request(AF_INET, netlink::next_seq()));
  if (!answer) return std::nullopt;
  const auto rows = netlink::parse_routes(*answer);

  // The facts of every link in one exchange, read only when some row may need them.
  std::map<std::uint32_t, netlink::LinkFacts> links;
  bool links_read = false;
  auto facts = [&](std::uint32_t index) -> const netlink::LinkFacts* {
    if (!links_read) {
      links_read = true;
      if (auto l = netlink::exchange(netlink::link_dump_request(netlink::next_seq()))) {
        for (auto& f : netlink::parse_links(*l)) links.emplace(f.index, std::move(f));
      }
    }
    auto it = links.find(index);
    return it == links.end() ? nullptr : &it->second;
  };
  auto name_of = [&](std::uint32_t index) -> std::optional<std::string> {
    if (const auto* f = facts(index); f && !f->name.empty()) return f->name;
    return index_name(index);
  };
  auto is_tunnel = [&](std::uint32_t index, const std::string& name) {
    if (const auto* f = facts(index)) return link_tunnel(*f).has_value();
    return vpn::linux_tunnel(false, 0, false, name).has_value();
  };
  const auto table = table_rows(rows, name_of, is_tunnel);
  auto line = vpn::line_route(table);
  if (!line) return std::nullopt;

  Route r;
  r.iface = line->iface;
  r.device = line->iface;
  r.index = name_index(line->iface);
  r.kind = iface_kind(line->iface);
  r.gateway = line->gateway;
  return r;
}

std::optional<vpn::Egress> LinuxRouteReader::egress(const IpAddr& dst) {
  auto answer = netlink::exchange(netlink::route_get_request(dst, netlink::next_seq()));
  if (!answer) return std::nullopt;
  const auto rows = netlink::parse_routes(*answer);
  if (rows.empty() || rows.front().oif == 0) return std::nullopt;
  const netlink::RouteRow& a = rows.front();

  std::optional<netlink::LinkFacts> link;
  if (auto l = netlink::exchange(netlink::link_get_request(a.oif, netlink::next_seq()))) {
    auto links = netlink::parse_links(*l);
    if (!links.empty() && links.front().index == a.oif) link = std::move(links.front());
  }
  std::string name;
  if (link && !link->name.empty()) {
    name = link->name;
  } else if (auto n = index_name(a.oif)) {
    name = *n;
  }
  std::optional<vpn::TunnelType> tunnel =
      link ? link_tunnel(*link) : vpn::linux_tunnel(false, 0, false, name);
  return egress_of(a, std::move(name), tunnel);
}

std::optional<std::string> LinuxRouteReader::gateway_mac(const Route& route) {
  if (!route.gateway || !route.gateway->is_v4()) return std::nullopt;
  std::optional<std::string> candidate;
  bool settled = false;
  std::lock_guard hold(neighbour_lock_);
  // Usually the gateway's own entry on the route's interface answers at once. The whole table is
  // read only where that does not settle it: no such entry or an incomplete one (another
  // interface may know the address), or a kernel that refuses a single get.
  if (route.index != 0) {
    if (auto one = neighbour_channel_.exchange(
            netlink::neigh_get_request(*route.gateway, route.index, netlink::next_seq()))) {
      const OwnNeighbour own = own_neighbour(netlink::parse_neighbours(*one), *route.gateway, route.index);
      settled = own.settled;
      candidate = own.mac;
    }
  }
  if (!settled) {
    if (auto answer = neighbour_channel_.exchange(netlink::neigh_dump_request(AF_INET, netlink::next_seq()))) {
      candidate = neighbour_mac(netlink::parse_neighbours(*answer), *route.gateway, route.index);
    } else if (auto text = read_small("/proc/net/arp", 262144)) {
      candidate = proc_arp_mac(*text, *route.gateway, route.iface);
    }
  }
  if (candidate && usable_mac(*candidate)) return candidate;
  return std::nullopt;
}

std::optional<Counters> LinuxRouteReader::counters(const Route& route) {
  return counter_files_.read(route.iface, route.index);
}

// ---- CounterFiles ----

std::optional<Counters> CounterFiles::read(std::string_view name, std::uint32_t index) {
  if (index == 0) return sysfs_counters(name, root_);
  std::lock_guard hold(lock_);
  if (name_ == name && index_ == index && files_[0]) {
    if (auto kept = read_open()) return kept;
  }
  // Once more from freshly opened files: the device may have gone and come back.
  if (!open(name, index)) return std::nullopt;
  return read_open();
}

bool CounterFiles::open(std::string_view name, std::uint32_t index) {
  for (UniqueFd& f : files_) f.reset();
  name_.clear();
  index_ = 0;
  if (!safe_iface_name(name)) return false;
  const std::string base = root_ + "/" + std::string(name);
  // The files belong to the device the caller means only when its index is the one given.
  const auto at = read_small(base + "/ifindex", 64);
  if (!at || parse_u64(*at) != std::optional<std::uint64_t>(index)) return false;
  constexpr std::array<const char*, 4> files = {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto opened = statefile::open_regular(base + "/statistics/" + files[i]);
    if (!opened) {
      for (UniqueFd& f : files_) f.reset();
      return false;
    }
    files_[i] = std::move(opened->fd);
  }
  name_ = std::string(name);
  index_ = index;
  return true;
}

std::optional<Counters> CounterFiles::read_open() {
  std::array<std::uint64_t, 4> values{};
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::array<char, 64> buf;
    ssize_t n;
    do {
      n = ::pread(files_[i].get(), buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    const auto value = parse_u64(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return Counters{values[0], values[1], values[2], values[3]};
}

// ---- LinuxRouteChanges ----

RouteChanges& system_route_changes() {
  // Never destroyed, as the reader: the route follower's thread looks until the process ends.
  static RouteChanges* changes = new LinuxRouteChanges();
  return *changes;
}

LinuxRouteChanges::LinuxRouteChanges() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
  // Policy rules decide the egress towards a target as much as routes do (a tunnel's rules).
  for (const int group : {RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}) {
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) return;
  }
  fd_ = std::move(fd);
}

bool LinuxRouteChanges::changed() {
  bool seen = std::exchange(first_, false);
  if (!fd_) return true;
  // Only whether something came matters, not what: the messages are read away in large pieces.
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      seen = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return seen;
    if (n < 0 && errno == ENOBUFS) {
      seen = true;  // messages were lost: something changed
      continue;
    }
    fd_.reset();  // the socket broke: from now on every look answers "changed"
    return true;
  }
}

}  // namespace tolvaran::platform
