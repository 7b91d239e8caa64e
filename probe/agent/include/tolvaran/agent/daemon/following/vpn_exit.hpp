// Thread: called only on the daemon's measuring thread.
// What the daemon knows of the exit of the VPN it measures through.
//
// The public address that the speed-test service reports is the VPN's exit only when that
// service's traffic went through the tunnel; an address read before the tunnel came up, or past
// it on a split tunnel, is the provider's. So the exit is taken only from readings made through
// the sighted tunnel, and it belongs to that sighting: a new sighting, or none, forgets it.
#pragma once

#include <optional>
#include <string>

#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/platform/context.hpp"

namespace tolvaran::agent {

class VpnExit {
 public:
  // A public address read through the sighted tunnel.
  void seen_through_tunnel(const wire::PublicAddr& addr) { exit_ = addr; }
  // The sighting changed: what was seen belongs to the previous one.
  void forget() { exit_.reset(); }

  // The exit's country and address as live.json shows them beside the sighting; both null
  // while no exit is known.
  void fill(live::LiveVpn& vpn) const {
    vpn.country = exit_ ? exit_->country : std::nullopt;
    vpn.exit = exit_ ? std::optional<std::string>(exit_->ip) : std::nullopt;
  }

  const std::optional<wire::PublicAddr>& address() const { return exit_; }

 private:
  std::optional<wire::PublicAddr> exit_;
};

}  // namespace tolvaran::agent
