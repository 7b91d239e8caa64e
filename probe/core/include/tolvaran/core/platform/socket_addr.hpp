// An IP address with a port: the target of a TCP connect or of a QUIC handshake.
#pragma once

#include <cstdint>
#include <string>

#include "tolvaran/core/platform/ip.hpp"

namespace tolvaran::platform {

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // 192.0.2.1:443, [2001:db8::1]:443
  std::string text() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace tolvaran::platform
