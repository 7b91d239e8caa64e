#include "tolvaran/core/platform/linux/icmp_socket.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/deadline.hpp"
#include "tolvaran/base/expected.hpp"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace tolvaran::platform {
namespace {

using probe::ProbeError;
using probe::Received;

std::unexpected<ProbeError> fail_errno(int err) { return std::unexpected(ProbeError::os(err)); }

std::uint16_t be16(const std::uint8_t* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }

sockaddr_in socket_address(const IpAddr& target) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  std::memcpy(&a.sin_addr, target.data(), 4);
  return a;
}

}  // namespace

std::expected<void, ProbeError> pin_to_interface(int fd, const probe::Interface& iface) {
  if (iface.index == 0) return std::unexpected(ProbeError{"no interface index to pin to"});
  const int index = static_cast<int>(iface.index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  const int err = errno;
  if (err != ENOPROTOOPT) return fail_errno(err);
  // Kernels before 5.0 know only the name form.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.name.c_str(), static_cast<socklen_t>(iface.name.size())) == 0) {
    return {};
  }
  return fail_errno(errno);
}

std::expected<EchoSocket, ProbeError> EchoSocket::open(const IpAddr& target,
                                                       const std::optional<probe::Interface>& iface) {
  if (!target.is_v4()) return std::unexpected(ProbeError::unsupported("IPv6 ICMP is not implemented yet"));
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  bool raw = false;
  if (!fd) {
    const int dgram_err = errno;
    if (dgram_err != EACCES && dgram_err != EPERM) return fail_errno(dgram_err);
    // Unprivileged ICMP is switched off for this group; a raw socket works where the process
    // holds CAP_NET_RAW.
    fd.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd) {
      const int raw_err = errno;
      if (raw_err == EPERM || raw_err == EACCES) {
        return std::unexpected(ProbeError{"unprivileged ICMP is switched off on this machine by "
                                          "net.ipv4.ping_group_range, and this process may not open a raw ICMP "
                                          "socket (" + os_error(dgram_err) + ")",
                                          dgram_err, ProbeError::Kind::permission});
      }
      return fail_errno(raw_err);
    }
    raw = true;
    // Only the three types the probe reads; the machine's other ICMP traffic stays out.
    icmp_filter filter{};
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
    ::setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  if (iface) TOLVARAN_TRY(pin_to_interface(fd.get(), *iface));
  const timeval tv{0, 250000};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_errno(errno);
  // The kernel stamps each datagram with its arrival time, so a reply's round trip does not
  // include the time this thread took to get to it. Without stamps the probe times replies
  // itself, less closely.
  const int stamp = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);

  if (raw) {
    // What we write is what goes on the wire.
    return EchoSocket(std::move(fd), true, target, static_cast<std::uint16_t>(::getpid() & 0xFFFF));
  }
  // ICMP errors about our requests arrive on the error queue of a datagram socket.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
  // Binding to port 0 makes the kernel choose the socket's identifier now; it writes that into
  // every request and delivers to this socket only the messages that carry it.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail_errno(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail_errno(errno);
  return EchoSocket(std::move(fd), false, target, ntohs(bound.sin_port));
}

std::expected<void, ProbeError> EchoSocket::send(std::span<const std::uint8_t> packet) {
  const sockaddr_in dest = socket_address(target_);
  const ssize_t sent = ::sendto(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  if (sent < 0) return fail_errno(errno);
  return {};
}

void EchoSocket::read_error_queue() {
  for (int i = 0; i < 64; ++i) {
    std::uint8_t data[1500];
    alignas(cmsghdr) char ctrl[512];
    sockaddr_in to{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP || (ee.ee_type != 3 && ee.ee_type != 11) || n < 8) continue;
      // The payload is the request as it went out; the name is its destination.
      if (data[0] != 8) continue;
      probe::icmp_unix::Quoted q;
      q.type = ee.ee_type;
      q.identifier = be16(data + 4);
      q.sequence = be16(data + 6);
      std::memcpy(q.destination.data(), &to.sin_addr, 4);
      queued_.push_back(Received{q, std::nullopt, std::nullopt});
    }
  }
}

std::expected<std::optional<Received>, ProbeError> EchoSocket::receive(std::chrono::nanoseconds wait) {
  auto next = [this]() -> std::optional<Received> {
    if (queued_.empty()) return std::nullopt;
    Received r = std::move(queued_.front());
    queued_.pop_front();
    return r;
  };
  if (!queued_.empty()) return next();

  const auto revents = wait_ready(fd_.get(), POLLIN, deadline_in(wait));
  if (!revents) return fail_errno(revents.error());
  if (*revents == 0) return std::nullopt;
  if ((*revents & POLLERR) && !raw_) read_error_queue();

  std::uint8_t buf[1500];
  alignas(cmsghdr) char ctrl[128];
  sockaddr_in from{};
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    const int err = errno;
    // Queued error messages stay for the next calls.
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return fail_errno(err);
    return next();
  }
  std::optional<IpAddr> sender;
  if (msg.msg_namelen >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
    sender = IpAddr::v4_bytes(reinterpret_cast<const std::uint8_t*>(&from.sin_addr));
  }
  std::optional<double> arrived;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    // A zero stamp means the kernel had none for this datagram.
    if (ts.tv_sec != 0 || ts.tv_nsec != 0) arrived = clock::wall_seconds(ts);
  }
  queued_.push_back(Received{probe::icmp_unix::parse_reply(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))),
                             sender, arrived});
  return next();
}

}  // namespace tolvaran::platform

namespace tolvaran::probe {

std::expected<std::unique_ptr<EchoTransport>, ProbeError> open_echo_transport(const platform::IpAddr& target,
                                                                              const std::optional<Interface>& iface) {
  auto socket = TOLVARAN_TRY(platform::EchoSocket::open(target, iface));
  return std::make_unique<platform::EchoSocket>(std::move(socket));
}

std::expected<EchoSocketKind, ProbeError> open_echo_socket() {
  // The target only addresses later sends; none is sent here.
  auto socket = TOLVARAN_TRY(platform::EchoSocket::open(platform::IpAddr::v4(127, 0, 0, 1), std::nullopt));
  return socket.raw() ? EchoSocketKind::raw : EchoSocketKind::datagram;
}

}  // namespace tolvaran::probe
