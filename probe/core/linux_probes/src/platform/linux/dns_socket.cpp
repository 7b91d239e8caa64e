/*
 * Carries one DNS exchange over UDP: a socket is opened towards one resolver, the query goes out
 * as a single datagram, and one datagram is read back. The wait is set on the socket when it is
 * opened, so `receive` takes no time argument and blocks up to that limit. System call failures
 * come back as a `ProbeError` holding the errno value. The probe gets the socket through
 * `open_dns_transport`, as a `DnsTransport`.
 */
#include "tolvaran/core/platform/linux/dns_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace tolvaran {
namespace platform {
namespace {

using probe::ProbeError;

// Takes the code by value, so errno is read before the caller's locals are destroyed and could
// change it.
std::unexpected<ProbeError> fail_errno(int err) { return std::unexpected(ProbeError::os(err)); }

}  // namespace

std::expected<DnsSocket, ProbeError> DnsSocket::open(const SocketAddr& resolver, std::chrono::nanoseconds wait) {
  const int family = resolver.ip.is_v4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return fail_errno(errno);

  // Only the family is filled in: the zero address and port bind to the wildcard address and a
  // port the kernel picks.
  sockaddr_storage any{};
  sockaddr_storage peer{};
  socklen_t len = 0;
  if (resolver.ip.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    p->sin_family = AF_INET;
    p->sin_port = htons(resolver.port);
    std::memcpy(&p->sin_addr, resolver.ip.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
    p->sin6_family = AF_INET6;
    p->sin6_port = htons(resolver.port);
    std::memcpy(&p->sin6_addr, resolver.ip.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), len) != 0) return fail_errno(errno);
  // Connecting a UDP socket sends nothing; it makes the kernel drop datagrams from other senders
  // and lets `send` go without an address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), len) != 0) return fail_errno(errno);

  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  // A zero SO_RCVTIMEO means wait forever, so a wait under one microsecond (500 ns gives 0 and 0)
  // becomes 1 µs; 1500 ms gives 1 s and 500000 µs.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_errno(errno);
  return DnsSocket(std::move(fd));
}

std::expected<void, ProbeError> DnsSocket::send(std::span<const std::uint8_t> query) {
  ssize_t sent = 0;
  do {
    sent = ::send(fd_.get(), query.data(), query.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail_errno(errno);
  return {};
}

std::expected<probe::Bytes, ProbeError> DnsSocket::receive() {
  probe::Bytes buffer(probe::dns_common::reply_limit, 0);
  // The timeout is the whole wait: a signal that cuts the read short ends the exchange as a
  // failed read, which the rules count as no answer.
  const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
  if (n < 0) return fail_errno(errno);
  // Cuts the buffer to the datagram's length; an empty datagram gives empty bytes, not an error.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace platform

namespace probe {

std::expected<std::unique_ptr<DnsTransport>, ProbeError> open_dns_transport(const platform::SocketAddr& resolver,
                                                                            std::chrono::nanoseconds wait) {
  auto socket = platform::DnsSocket::open(resolver, wait);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return std::make_unique<platform::DnsSocket>(std::move(*socket));
}

}  // namespace probe
}  // namespace tolvaran
