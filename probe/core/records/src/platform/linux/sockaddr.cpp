/*
 * Converts between the program's address-and-port pair and the socket address structures of the
 * system calls; ports change between host and network byte order, while address bytes are copied
 * as they stand.
 */
#include "tolvaran/core/platform/linux/sockaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tolvaran::platform {

socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out) {
  // Clearing the whole storage leaves the IPv6 flow label and scope id at zero.
  out = sockaddr_storage{};
  if (addr.ip.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(addr.port);
    std::memcpy(&a->sin_addr, addr.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(addr.port);
  std::memcpy(&a->sin6_addr, addr.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length must cover the full structure before it is copied; a shorter one gives nullopt.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    // Copied into a local because sa need not be aligned for sockaddr_in.
    std::memcpy(&a, sa, sizeof a);
    return SocketAddr{IpAddr::v4_bytes(reinterpret_cast<const std::uint8_t*>(&a.sin_addr)), ntohs(a.sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    return SocketAddr{IpAddr::v6_bytes(reinterpret_cast<const std::uint8_t*>(&a.sin6_addr)), ntohs(a.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace tolvaran::platform
