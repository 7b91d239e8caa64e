// The daemon's side of the network identity: the view through which it reads the daemon and tells
// it what changed, the gateway's hardware address, the network's fingerprint and key, and the
// public address handed over by the reach check.
#include <string_view>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/core/record/fingerprint.hpp"

namespace tolvaran::agent {

// ---- the gateway's hardware address ----

void Daemon::read_gateway_mac(double) { network_.read_mac(*deps_.machine, probes_.route()); }

// ---- the network identity ----

class Daemon::IdentitySide final : public IdentityView {
 public:
  explicit IdentitySide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  std::optional<std::string> fingerprint(const platform::Route& route,
                                         const std::optional<std::string>& mac) const override {
    return d_.network_fingerprint(route, mac);
  }
  bool tunnel_hides_address() const override { return d_.follow_.tunnel_may_carry_content(); }
  bool captive_portal() const override { return d_.path_.captive(); }
  void ask_public_addr() override { d_.path_.reset_reach(); }
  void identity_taken(double now) override { d_.refresh_load_floor(now); }
  void network_changed(std::optional<platform::IfaceKind> before, platform::IfaceKind now_kind,
                       double now) override {
    d_.network_change_event(before, now_kind, now);
  }
  bool speed_check_running() const override { return d_.speed_check_running(); }
  void check_speed_soon(double now) override { d_.speed_.due_at(now + SpeedChecks::after_change_s); }

 private:
  Daemon& d_;
};

std::optional<std::string> Daemon::network_fingerprint(const platform::Route& r,
                                                       const std::optional<std::string>& mac) const {
  if (!r.gateway) return std::nullopt;
  const auto& salt = enrolment_.identity().salt();
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  return fingerprint::fingerprint(salt_bytes, r.gateway->text(), mac.value_or(std::string()), r.iface,
                                  platform::word(r.kind));
}

std::optional<std::string> Daemon::network_key() const {
  if (network_.identity()) return network_.identity();
  // Before an identity is taken, the current network as the minute rows name it: with the
  // router's hardware address, mapped through the networks known to be one.
  if (std::optional<wire::Network> network = network_record()) return std::move(network->fingerprint);
  return std::nullopt;
}

void Daemon::network_change(double now) {
  IdentitySide side(*this);
  network_.change(side, probes_.route(), now);
}

// ---- the public address ----

void Daemon::public_addr_seen(const wire::PublicAddr& addr) {
  if (tunnel_in_use()) vpn_exit_.seen_through_tunnel(addr);
}

void Daemon::take_public_addr(const wire::PublicAddr& addr, double now) {
  public_addr_seen(addr);
  IdentitySide side(*this);
  network_.take_public_addr(side, addr, now);
}

}  // namespace tolvaran::agent
