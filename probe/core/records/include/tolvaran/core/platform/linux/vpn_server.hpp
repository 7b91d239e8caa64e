// The VPN server from NetworkManager: `nmcli` in terse mode lists the active connections, and
// the first of type "vpn" gives its gateway (VPN.GATEWAY), which counts when it is an IP address
// (a host name or an address with a port does not). WireGuard connections name no gateway.
// Both runs share one deadline and one output cap; without NetworkManager, or when a run fails
// or overruns, there is no server.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/core/platform/vpn_server.hpp"

namespace tolvaran::platform {

inline constexpr std::string_view nmcli_path = "/usr/bin/nmcli";
inline constexpr std::chrono::seconds vpn_server_deadline{2};
inline constexpr std::size_t vpn_server_cap = 65536;

class NmcliVpnServer final : public VpnServer {
 public:
  // `program` is the tool to run (tests hand another one in).
  NmcliVpnServer(Runner& runner, const clock::Source& clocks, std::string program = std::string(nmcli_path))
      : runner_(runner), clocks_(clocks), program_(std::move(program)) {}

  std::optional<IpAddr> server() override;

 private:
  Runner& runner_;
  const clock::Source& clocks_;
  std::string program_;
};

// The fields of one line of nmcli's terse output: split at ":" not escaped by a backslash, with
// "\:" and "\\" read as ":" and "\".
std::vector<std::string> terse_fields(std::string_view line);

// The UUID of the first active connection of type "vpn" in the output of
// `nmcli -t -f UUID,TYPE connection show --active`; none without one.
std::optional<std::string> first_vpn_uuid(std::string_view output);

// The gateway in the output of `nmcli -t -f VPN.GATEWAY connection show --active uuid U`, when it
// is an IP address.
std::optional<IpAddr> gateway_of(std::string_view output);

}  // namespace tolvaran::platform
