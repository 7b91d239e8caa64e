// The dns probe's lookup through the system's resolver: getaddrinfo, which on Linux goes through
// the name service switch as every program's lookups do.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/probe/dns.hpp"

namespace tolvaran::probe::dns {

LookupResult system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so each address comes once (not once for datagrams and once for streams).
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(LookupError{os_error(errno)});
    return std::unexpected(LookupError{::gai_strerror(rc)});
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::vector<platform::IpAddr> addresses;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      addresses.push_back(platform::IpAddr::v4_bytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      addresses.push_back(platform::IpAddr::v6_bytes(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr)));
    }
  }
  return addresses;
}

}  // namespace tolvaran::probe::dns
