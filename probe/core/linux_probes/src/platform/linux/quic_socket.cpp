/*
 * Exchanges single datagrams with one target over a connected UDP socket. UdpSocket::open() binds,
 * connects and then keeps the local address chosen by the kernel; send() and receive() use the
 * socket after that. open_quic_socket() returns it behind the QuicSocket interface.
 */
#include "tolvaran/core/platform/linux/quic_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "tolvaran/core/platform/linux/sockaddr.hpp"
#include "tolvaran/base/deadline.hpp"
#include "tolvaran/base/expected.hpp"

namespace tolvaran::platform {

using probe::ProbeError;

std::expected<UdpSocket, ProbeError> UdpSocket::open(const SocketAddr& target) {
  sockaddr_storage to;
  const socklen_t to_len = to_sockaddr(target, to);
  UniqueFd fd(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(ProbeError::os(errno));
  // The wildcard address of the family, any port.
  const std::uint8_t zeros[16] = {};
  const IpAddr wildcard = target.ip.is_v4() ? IpAddr::v4_bytes(zeros) : IpAddr::v6_bytes(zeros);
  sockaddr_storage any;
  const socklen_t any_len = to_sockaddr(SocketAddr{wildcard, 0}, any);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), any_len) != 0) {
    return std::unexpected(ProbeError::os(errno));
  }
  // Connecting a UDP socket sends nothing. It limits reception to this peer, lets ICMP errors show
  // up as errno, and makes the kernel pick the source address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), to_len) != 0) {
    return std::unexpected(ProbeError::os(errno));
  }
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  // Has to follow connect(): before it, the socket would still report the wildcard address.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &own_len) != 0) {
    return std::unexpected(ProbeError::os(errno));
  }
  auto local = from_sockaddr(reinterpret_cast<const sockaddr*>(&own), own_len);
  if (!local) return std::unexpected(ProbeError{"the UDP socket reports an address of an unknown family"});
  return UdpSocket(std::move(fd), *local);
}

std::expected<void, ProbeError> UdpSocket::send(std::span<const std::uint8_t> datagram) {
  for (;;) {
    if (::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
    // Only an interrupted call is repeated; any other error goes to the caller.
    if (errno != EINTR) return std::unexpected(ProbeError::os(errno));
  }
}

std::expected<std::optional<std::vector<std::uint8_t>>, ProbeError> UdpSocket::receive(std::chrono::nanoseconds wait) {
  const auto ready = wait_ready(fd_.get(), POLLIN, deadline_in(wait));
  if (!ready) return std::unexpected(ProbeError::os(ready.error()));
  if (*ready == 0) return std::nullopt;
  std::vector<std::uint8_t> datagram(probe::quic_datagram_max);
  // A datagram can vanish after the wait reports it, for example on a bad checksum, and a blocking
  // read would then overrun the limit. Such a case counts as nothing received.
  const ssize_t n = ::recv(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return std::unexpected(ProbeError::os(errno));
  }
  // An empty datagram gives an empty vector, which stays distinct from the nullopt of a timeout.
  datagram.resize(static_cast<std::size_t>(n));
  return datagram;
}

}  // namespace tolvaran::platform

namespace tolvaran::probe {

std::expected<std::unique_ptr<QuicSocket>, ProbeError> open_quic_socket(const platform::SocketAddr& target) {
  auto socket = TOLVARAN_TRY(platform::UdpSocket::open(target));
  return std::make_unique<platform::UdpSocket>(std::move(socket));
}

}  // namespace tolvaran::probe
