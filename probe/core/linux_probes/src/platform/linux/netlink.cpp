/*
 * Asks the kernel over rtnetlink for routes, links and neighbours and turns the answers into plain
 * rows. A caller builds a request with one of the request functions, sends it through exchange or
 * a Channel, and hands the returned bytes to the matching parse function. The free exchange opens
 * a socket for one request, while a Channel keeps its socket and buffer between calls; both run
 * the same receive loop. That loop takes only messages that carry the request's sequence number,
 * and next_seq supplies such numbers.
 */
#include "tolvaran/core/platform/linux/netlink.hpp"

#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tolvaran/base/fd.hpp"

namespace tolvaran::platform::netlink {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Copies the value out because a position in a byte buffer need not be aligned for T. There is no
// bounds check: callers make sure that off + sizeof(T) bytes exist.
template <typename T>
T read_at(Bytes b, std::size_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Calls fn(header, payload) for each whole message.
template <typename Fn>
void walk_messages(Bytes b, Fn&& fn) {
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= b.size()) {
    const auto h = read_at<nlmsghdr>(b, off);
    // The length counts the header, so anything under 16 is malformed, and a zero would keep the
    // loop on the same message forever. A message that runs past the buffer ends the walk too;
    // those before it have been delivered.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > b.size() - off) return;
    fn(h, b.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN));
    off += align4(h.nlmsg_len);
  }
}

// Calls fn(type, payload) for each whole attribute.
template <typename Fn>
void walk_attrs(Bytes b, Fn&& fn) {
  std::size_t off = 0;
  while (off + sizeof(rtattr) <= b.size()) {
    const auto a = read_at<rtattr>(b, off);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > b.size() - off) return;
    // The mask takes off the nested and byte-order flag bits, so a flagged type still matches its
    // plain constant.
    fn(static_cast<std::uint16_t>(a.rta_type & NLA_TYPE_MASK), b.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    off += align4(a.rta_len);
  }
}

std::optional<IpAddr> address(std::uint8_t family, Bytes p) {
  if (family == AF_INET && p.size() >= 4) return IpAddr::v4_bytes(p.data());
  if (family == AF_INET6 && p.size() >= 16) return IpAddr::v6_bytes(p.data());
  return std::nullopt;
}

std::optional<std::uint32_t> u32(Bytes p) {
  if (p.size() < 4) return std::nullopt;
  return read_at<std::uint32_t>(p, 0);
}

std::string text(Bytes p) {
  std::string s(reinterpret_cast<const char*>(p.data()), p.size());
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

// Appends one attribute padded to four bytes, while rta_len keeps the unpadded length: five data
// bytes give rta_len 9 and grow the message by 12. nlmsg_len is not updated here, so finish has to
// run after the last call.
void push_attr(std::vector<std::uint8_t>& msg, std::uint16_t type, const void* data, std::size_t len) {
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  a.rta_type = type;
  const std::size_t at = msg.size();
  msg.resize(at + align4(a.rta_len), 0);
  std::memcpy(msg.data() + at, &a, sizeof a);
  std::memcpy(msg.data() + at + RTA_LENGTH(0), data, len);
}

template <typename Body>
std::vector<std::uint8_t> request(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, const Body& body) {
  std::vector<std::uint8_t> msg(NLMSG_HDRLEN + align4(sizeof(Body)), 0);
  std::memcpy(msg.data() + NLMSG_HDRLEN, &body, sizeof body);
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  h.nlmsg_seq = seq;
  std::memcpy(msg.data(), &h, sizeof h);
  return msg;
}

// nlmsg_len is the header's first field, so the total goes at offset 0. A route request for one
// IPv4 address comes to 16 + 12 + 8 = 36 bytes.
void finish(std::vector<std::uint8_t>& msg) {
  const auto len = static_cast<std::uint32_t>(msg.size());
  std::memcpy(msg.data(), &len, sizeof len);
}

constexpr std::size_t max_answer = 8u << 20;

}  // namespace

std::vector<RouteRow> parse_routes(std::span<const std::uint8_t> bytes) {
  std::vector<RouteRow> rows;
  walk_messages(bytes, [&](const nlmsghdr& h, Bytes p) {
    if (h.nlmsg_type != RTM_NEWROUTE || p.size() < sizeof(rtmsg)) return;
    const auto rt = read_at<rtmsg>(p, 0);
    RouteRow r;
    r.family = rt.rtm_family;
    r.dst_len = rt.rtm_dst_len;
    r.table = rt.rtm_table;
    r.type = rt.rtm_type;
    r.flags = rt.rtm_flags;
    walk_attrs(p.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](std::uint16_t type, Bytes a) {
      switch (type) {
        case RTA_DST: r.dst = address(rt.rtm_family, a); break;
        case RTA_GATEWAY: r.gateway = address(rt.rtm_family, a); break;
        // This next hop may be of another family than the route, such as an IPv6 router for an
        // IPv4 route: two bytes of family, then the address.
        case RTA_VIA:
          if (a.size() >= 2) r.gateway = address(static_cast<std::uint8_t>(read_at<std::uint16_t>(a, 0)), a.subspan(2));
          break;
        case RTA_OIF:
          if (auto v = u32(a)) r.oif = *v;
          break;
        case RTA_PRIORITY: r.priority = u32(a); break;
        // rtm_table has only eight bits; a table such as 1000 comes whole in this attribute, which
        // replaces the header's value.
        case RTA_TABLE:
          if (auto v = u32(a)) r.table = *v;
          break;
        case RTA_MULTIPATH:
          // The first next hop stands for the route.
          if (a.size() >= sizeof(rtnexthop) && r.oif == 0) {
            const auto nh = read_at<rtnexthop>(a, 0);
            // rtnh_len covers this hop's 8-byte header and its own attributes, so the walk below
            // ends before the second hop. A length of 16 leaves 8 bytes, enough for one IPv4
            // gateway.
            if (nh.rtnh_len >= sizeof(rtnexthop) && nh.rtnh_len <= a.size()) {
              r.oif = static_cast<std::uint32_t>(nh.rtnh_ifindex);
              walk_attrs(a.subspan(RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0)), [&](std::uint16_t t, Bytes na) {
                if (t == RTA_GATEWAY && !r.gateway) r.gateway = address(rt.rtm_family, na);
              });
            }
          }
          break;
        default: break;
      }
    });
    rows.push_back(std::move(r));
  });
  return rows;
}

std::vector<LinkFacts> parse_links(std::span<const std::uint8_t> bytes) {
  std::vector<LinkFacts> links;
  walk_messages(bytes, [&](const nlmsghdr& h, Bytes p) {
    if (h.nlmsg_type != RTM_NEWLINK || p.size() < sizeof(ifinfomsg)) return;
    const auto ifi = read_at<ifinfomsg>(p, 0);
    LinkFacts l;
    l.index = static_cast<std::uint32_t>(ifi.ifi_index);
    l.type = ifi.ifi_type;
    l.flags = ifi.ifi_flags;
    walk_attrs(p.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](std::uint16_t type, Bytes a) {
      if (type == IFLA_IFNAME) l.name = text(a);
      if (type == IFLA_LINKINFO) {
        // The link kind sits one level down, in attributes nested inside IFLA_LINKINFO.
        walk_attrs(a, [&](std::uint16_t t, Bytes ia) {
          if (t == IFLA_INFO_KIND) l.kind = text(ia);
        });
      }
    });
    links.push_back(std::move(l));
  });
  return links;
}

std::vector<NeighRow> parse_neighbours(std::span<const std::uint8_t> bytes) {
  std::vector<NeighRow> rows;
  walk_messages(bytes, [&](const nlmsghdr& h, Bytes p) {
    if (h.nlmsg_type != RTM_NEWNEIGH || p.size() < sizeof(ndmsg)) return;
    const auto nd = read_at<ndmsg>(p, 0);
    NeighRow n;
    n.ifindex = static_cast<std::uint32_t>(nd.ndm_ifindex);
    n.state = nd.ndm_state;
    walk_attrs(p.subspan(NLMSG_ALIGN(sizeof(ndmsg))), [&](std::uint16_t type, Bytes a) {
      if (type == NDA_DST) n.dst = address(nd.ndm_family, a);
      if (type == NDA_LLADDR) n.lladdr.assign(a.begin(), a.end());
    });
    rows.push_back(std::move(n));
  });
  return rows;
}

std::vector<std::uint8_t> route_dump_request(std::uint8_t family, std::uint32_t seq) {
  rtmsg rt{};
  rt.rtm_family = family;
  auto msg = request(RTM_GETROUTE, NLM_F_DUMP, seq, rt);
  finish(msg);
  return msg;
}

std::vector<std::uint8_t> route_get_request(const IpAddr& dst, std::uint32_t seq) {
  rtmsg rt{};
  rt.rtm_family = dst.is_v4() ? AF_INET : AF_INET6;
  rt.rtm_dst_len = dst.is_v4() ? 32 : 128;
  auto msg = request(RTM_GETROUTE, 0, seq, rt);
  push_attr(msg, RTA_DST, dst.data(), dst.size());
  finish(msg);
  return msg;
}

std::vector<std::uint8_t> link_dump_request(std::uint32_t seq) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  auto msg = request(RTM_GETLINK, NLM_F_DUMP, seq, ifi);
  finish(msg);
  return msg;
}

std::vector<std::uint8_t> link_get_request(std::uint32_t index, std::uint32_t seq) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  auto msg = request(RTM_GETLINK, 0, seq, ifi);
  // Statistics are not needed; keep the answer small.
  const std::uint32_t mask = RTEXT_FILTER_SKIP_STATS;
  push_attr(msg, IFLA_EXT_MASK, &mask, sizeof mask);
  finish(msg);
  return msg;
}

std::vector<std::uint8_t> neigh_dump_request(std::uint8_t family, std::uint32_t seq) {
  ndmsg nd{};
  nd.ndm_family = family;
  auto msg = request(RTM_GETNEIGH, NLM_F_DUMP, seq, nd);
  finish(msg);
  return msg;
}

std::vector<std::uint8_t> neigh_get_request(const IpAddr& dst, std::uint32_t index, std::uint32_t seq) {
  ndmsg nd{};
  nd.ndm_family = dst.is_v4() ? AF_INET : AF_INET6;
  nd.ndm_ifindex = static_cast<int>(index);
  auto msg = request(RTM_GETNEIGH, 0, seq, nd);
  push_attr(msg, NDA_DST, dst.data(), dst.size());
  finish(msg);
  return msg;
}

std::uint32_t next_seq() {
  static std::atomic<std::uint32_t> seq{1};
  std::uint32_t s = seq.fetch_add(1);
  // After the counter wraps, 0 is skipped and the following number is taken.
  return s == 0 ? seq.fetch_add(1) : s;
}

namespace {

constexpr std::size_t receive_size = 65536;

UniqueFd open_socket() {
  UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!s) return s;
  // One second bounds each wait for a datagram, not the whole exchange; when it passes,
  // exchange_on reports ETIMEDOUT.
  timeval tv{1, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// What one exchange on a socket gives: the answer, or an errno value and whether it was the
// kernel's refusal (the socket is sound) rather than a failure of the socket itself.
struct Outcome {
  std::expected<std::vector<std::uint8_t>, int> answer;
  // Only the broken helper in exchange_on sets this to false; Channel then drops the socket, while
  // a refusal by the kernel leaves it in use.
  bool socket_sound = true;
};

// Sends one request and gathers its answer. A dump may span several datagrams up to NLMSG_DONE,
// while any other request ends with its first matching message.
Outcome exchange_on(int fd, std::span<const std::uint8_t> req, std::uint8_t* buf) {
  if (req.size() < sizeof(nlmsghdr)) return {std::unexpected(EINVAL)};
  const auto hdr = read_at<nlmsghdr>(req, 0);
  // NLM_F_DUMP is two bits together, so both must be set; a test for either one would take other
  // flags for a dump.
  const bool dump = (hdr.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  auto broken = [](int code) { return Outcome{std::unexpected(code), false}; };

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(req.size())) {
    return broken(errno ? errno : EIO);
  }

  std::vector<std::uint8_t> answer;
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, receive_size, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return broken(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    }
    if (n == 0) return broken(EIO);
    if (from.nl_pid != 0) continue;  // only the kernel answers
    bool over = false;
    int refusal = 0;
    walk_messages(Bytes(buf, static_cast<std::size_t>(n)), [&](const nlmsghdr& h, Bytes p) {
      // Leftovers of another request carry a different number and are passed over, as is whatever
      // follows the end.
      if (over || h.nlmsg_seq != hdr.nlmsg_seq) return;
      if (h.nlmsg_type == NLMSG_DONE) {
        over = true;
        return;
      }
      if (h.nlmsg_type == NLMSG_ERROR) {
        // The kernel sends errno negated: -3 becomes refusal 3, and 0 is a plain acknowledgement,
        // which returns the answer gathered so far. A payload too short to hold a code counts as
        // EIO.
        int code = p.size() >= sizeof(int) ? read_at<int>(p, 0) : -EIO;
        refusal = code < 0 ? -code : 0;
        over = true;  // an acknowledgement or a refusal ends the answer
        return;
      }
      // Messages are stored whole and padded, so the parse functions can walk the joined answer as
      // one buffer: one of 45 bytes takes up 48.
      const std::size_t at = answer.size();
      answer.resize(at + align4(h.nlmsg_len), 0);
      std::memcpy(answer.data() + at, &h, sizeof h);
      std::memcpy(answer.data() + at + NLMSG_HDRLEN, p.data(), p.size());
      if (!dump) over = true;
    });
    if (refusal != 0) return {std::unexpected(refusal)};
    // Messages of a dump left unread would be taken for the next answer's: a kept socket that
    // stops reading in the middle of one is closed.
    if (answer.size() > max_answer) return broken(EMSGSIZE);
    if (over) return {std::move(answer)};
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, int> exchange(std::span<const std::uint8_t> req) {
  if (req.size() < sizeof(nlmsghdr)) return std::unexpected(EINVAL);
  UniqueFd s = open_socket();
  if (!s) return std::unexpected(errno);
  // Not zeroed: only what the kernel wrote is read.
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(receive_size);
  return exchange_on(s.get(), req, buf.get()).answer;
}

// Opens the socket and makes the buffer at first use, then keeps them. Calls share both with no
// lock, so a Channel serves one exchange at a time.
std::expected<std::vector<std::uint8_t>, int> Channel::exchange(std::span<const std::uint8_t> req) {
  if (req.size() < sizeof(nlmsghdr)) return std::unexpected(EINVAL);
  if (!fd_) {
    fd_ = open_socket();
    if (!fd_) return std::unexpected(errno);
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(receive_size);
  Outcome outcome = exchange_on(fd_.get(), req, buf_.get());
  // An empty fd_ makes the next call open a fresh socket, out of reach of late messages from this
  // exchange.
  if (!outcome.socket_sound) fd_.reset();
  return std::move(outcome.answer);
}

}  // namespace tolvaran::platform::netlink
