// The address of the VPN server that the tunnel in use leads to, as the system's network
// manager names it: the panel shows it beside the path while a tunnel is up.
//
// One interface, `VpnServer`; the process-wide one comes from `system_vpn_server()`. The Linux
// one (platform/linux/vpn_server.hpp) asks NetworkManager's command-line tool, bounded in time
// and output. Fails soft: no server, nothing logged.
#pragma once

#include <optional>

#include "tolvaran/core/platform/ip.hpp"

namespace tolvaran::platform {

class VpnServer {
 public:
  virtual ~VpnServer() = default;
  // The server's address now; none when no VPN connection is active, the system does not say,
  // or asking failed.
  virtual std::optional<IpAddr> server() = 0;
};

// The process-wide lookup of this platform.
VpnServer& system_vpn_server();

}  // namespace tolvaran::platform
