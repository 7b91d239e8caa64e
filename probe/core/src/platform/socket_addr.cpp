/*
 * Writes an address with its port, bracketing any address that is not IPv4 to keep its own colons
 * apart from the port's.
 */
#include "tolvaran/core/platform/socket_addr.hpp"

namespace tolvaran::platform {

std::string SocketAddr::text() const {
  const std::string p = std::to_string(port);
  return ip.is_v4() ? ip.text() + ":" + p : "[" + ip.text() + "]:" + p;
}

}  // namespace tolvaran::platform
