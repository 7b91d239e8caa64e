// Thread: called only on the daemon's measuring thread.
// Which network the computer is on, as a part of the daemon that owns its state: the gateway's
// hardware address as the last tick read it, the identity taken for the current route, the
// networks found to be one (kept in the store), the public address last seen on a network and
// the new identity waiting to settle before it is taken.
//
// A fingerprint that differs from the identity held is only a candidate for 10 s; after that, if
// the public address of the held network is known and no tunnel hides it, a fresh address is
// asked for: the same address means the router answers from a new hardware address on the same
// network (the two fingerprints are joined), another address means a new network.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::agent {

// The gateway's hardware address as one tick read it for one route.
struct MacReading {
  std::string iface;
  std::optional<platform::IpAddr> gateway;
  std::optional<std::string> mac;  // usable addresses only
};

// A network identity seen on the current route that differs from the one held.
struct IdentityCandidate {
  std::string identity;
  double first_seen = 0.0;
  bool check_asked = false;
  std::optional<wire::PublicAddr> public_addr;
};

// The public address last seen and the network identity it belongs to.
struct PublicAddrRecord {
  std::string identity;
  wire::PublicAddr addr;
};

// Networks seen to be one: kept pairs and the look-up from fingerprint to identity.
inline constexpr std::size_t same_network_kept = 64;
inline constexpr int same_network_steps = 8;

// The rest of the daemon as the network identity sees it.
class IdentityView {
 public:
  virtual ~IdentityView() = default;
  virtual store::Store& store() = 0;
  // The salted fingerprint of a route with the gateway's hardware address; none without a gateway.
  virtual std::optional<std::string> fingerprint(const platform::Route& route,
                                                 const std::optional<std::string>& mac) const = 0;
  // A VPN is sighted and the public address may be read through it.
  virtual bool tunnel_hides_address() const = 0;
  virtual bool captive_portal() const = 0;
  // Asks the reach check for a fresh public address.
  virtual void ask_public_addr() = 0;
  // An identity was taken: what depends on the network in use is read afresh.
  virtual void identity_taken(double now) = 0;
  // The network changed from one identity to another.
  virtual void network_changed(std::optional<platform::IfaceKind> before, platform::IfaceKind now_kind,
                               double now) = 0;
  // The public address changed on the same network: a speed check is due after the change's
  // settling time, unless one runs.
  virtual bool speed_check_running() const = 0;
  virtual void check_speed_soon(double now) = 0;
};

class NetworkIdentity {
 public:
  static constexpr double settle_s = 10.0;

  // The same-network pairs the store kept.
  void restore(std::vector<daemon_meta::SameNetwork::Pair> pairs);
  // Fingerprints were salted with the enrolment's salt: the identity, the same-network pairs
  // (also in the store) and the pending candidate are forgotten, so the next identity taken is a
  // first one and journals no network change.
  void forget(store::Store& store);
  // The candidate keeps the time it has waited.
  void shift_wall(const WallShift& shift);
  // The public address was dated on another clock.
  void forget_public_addr() { public_addr_.reset(); }

  // The tick's read of the gateway's hardware address on the route.
  void read_mac(Machine& machine, const std::optional<platform::Route>& route);
  // The tick's network-change step on the route.
  void change(IdentityView& view, const std::optional<platform::Route>& route, double now);
  // A fresh public address from the reach check.
  void take_public_addr(IdentityView& view, const wire::PublicAddr& addr, double now);
  // The public address a speed check read on the network `fingerprint`; false when it was
  // already the one held.
  bool traced_address(const std::string& fingerprint, const wire::PublicAddr& addr);

  // The address read by this tick for this route; none when read for another or unusable.
  std::optional<std::string> gateway_mac(const platform::Route& route) const;
  // The last usable address read for this route, from any tick.
  std::optional<std::string> usable_mac(const platform::Route& route) const;
  // A fingerprint mapped through the networks known to be one.
  std::string resolve(const std::string& fingerprint) const;
  // The identity held when it was taken on this route.
  std::optional<std::string> identity_of(const platform::Route& route) const;

  const std::optional<std::string>& identity() const { return identity_; }
  const std::optional<PublicAddrRecord>& public_addr() const { return public_addr_; }
  // The public address of the network `fingerprint`, when the one held belongs to it.
  std::optional<wire::PublicAddr> public_addr_of(const std::string& fingerprint) const;
  const std::optional<IdentityCandidate>& candidate() const { return candidate_; }

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  void rebuild_lookup();
  void same_network_found(IdentityView& view, const std::string& seen);
  void adopt(IdentityView& view, const platform::Route& route, const std::string& seen,
             std::optional<wire::PublicAddr> addr, double now);

  std::optional<MacReading> mac_reading_;
  std::optional<MacReading> usable_mac_reading_;
  std::optional<std::string> identity_;
  std::optional<std::pair<std::optional<platform::IpAddr>, std::string>> identity_route_;  // gateway, iface
  std::optional<platform::IfaceKind> iface_kind_;
  std::vector<daemon_meta::SameNetwork::Pair> pairs_;
  std::map<std::string, std::string, std::less<>> lookup_;
  std::optional<PublicAddrRecord> public_addr_;
  std::optional<IdentityCandidate> candidate_;
};

}  // namespace tolvaran::agent
