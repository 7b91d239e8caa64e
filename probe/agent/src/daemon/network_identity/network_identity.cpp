// The network identity: the gateway's hardware address, the identity of the network and the
// networks found to be one, and the public address last seen.
#include "tolvaran/agent/daemon/network_identity/network_identity.hpp"

#include <algorithm>

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

// Decides which network the machine is on and whether a changed fingerprint means a new network or
// the old one seen differently. read_mac must have stored a reading for the route before change
// can work. change adopts at once when the gateway or interface differs; otherwise it holds the
// new fingerprint as a candidate, lets it settle, asks for the public address and compares it with
// the recorded one. take_public_addr supplies that answer between calls to change. Equal addresses
// store a pair that resolve follows from then on, and differing ones lead to adopt.
bool same_address(std::string_view a, std::string_view b) {
  auto x = platform::IpAddr::parse(a);
  auto y = platform::IpAddr::parse(b);
  return x && y && *x == *y;
}

}  // namespace

void NetworkIdentity::restore(std::vector<daemon_meta::SameNetwork::Pair> pairs) {
  pairs_ = std::move(pairs);
  rebuild_lookup();
}

void NetworkIdentity::rebuild_lookup() {
  lookup_.clear();
  for (const auto& [from, to] : pairs_) lookup_.insert_or_assign(from, to);
}

void NetworkIdentity::forget(store::Store& store) {
  identity_.reset();
  identity_route_.reset();
  candidate_.reset();
  pairs_.clear();
  lookup_.clear();
  (void)store.meta_delete(store::meta_key::same_network);
}

void NetworkIdentity::shift_wall(const WallShift& shift) {
  if (candidate_) shift(candidate_->first_seen);
}

// ---- the gateway's hardware address ----

void NetworkIdentity::read_mac(Machine& machine, const std::optional<platform::Route>& route) {
  if (!route) return;
  std::optional<std::string> mac = machine.gateway_mac(*route);
  // An unusable address is stored as an empty reading, so gateway_mac gives nothing and change
  // waits, while usable_mac can still return the last good one for the same interface and gateway.
  if (mac && !platform::usable_mac(*mac)) mac.reset();
  mac_reading_ = MacReading{route->iface, route->gateway, mac};
  if (mac) usable_mac_reading_ = MacReading{route->iface, route->gateway, mac};
}

std::optional<std::string> NetworkIdentity::gateway_mac(const platform::Route& route) const {
  if (!mac_reading_ || mac_reading_->iface != route.iface || mac_reading_->gateway != route.gateway) {
    return std::nullopt;
  }
  return mac_reading_->mac;
}

std::optional<std::string> NetworkIdentity::usable_mac(const platform::Route& route) const {
  if (!usable_mac_reading_ || usable_mac_reading_->iface != route.iface ||
      usable_mac_reading_->gateway != route.gateway) {
    return std::nullopt;
  }
  return usable_mac_reading_->mac;
}

// ---- the network identity ----

std::string NetworkIdentity::resolve(const std::string& fingerprint) const {
  std::string at = fingerprint;
  // Pairs can chain, as in A to B and B to C, which turns A into C. The step limit ends the walk
  // if they form a loop.
  for (int step = 0; step < same_network_steps; ++step) {
    auto it = lookup_.find(at);
    if (it == lookup_.end()) break;
    at = it->second;
  }
  return at;
}

std::optional<std::string> NetworkIdentity::identity_of(const platform::Route& route) const {
  if (!identity_ || !identity_route_) return std::nullopt;
  if (identity_route_->first != route.gateway || identity_route_->second != route.iface) return std::nullopt;
  return identity_;
}

std::optional<wire::PublicAddr> NetworkIdentity::public_addr_of(const std::string& fingerprint) const {
  if (public_addr_ && public_addr_->identity == fingerprint) return public_addr_->addr;
  return std::nullopt;
}

void NetworkIdentity::change(IdentityView& view, const std::optional<platform::Route>& route, double now) {
  if (!route) return;
  const std::optional<std::string> mac = gateway_mac(*route);
  if (!mac) return;
  const std::optional<std::string> fingerprint = view.fingerprint(*route, mac);
  if (!fingerprint) return;
  const std::string seen = resolve(*fingerprint);
  // Back on the known identity, the candidate is dropped, so a fingerprint that flickers has to
  // settle from the start each time.
  if (seen == identity_) {
    candidate_.reset();
    return;
  }
  // With no identity yet, or on another gateway or interface, there is nothing to weigh up. Only a
  // new fingerprint behind the same gateway and interface goes on to the candidate steps.
  if (!identity_of(*route)) {
    adopt(view, *route, seen, std::nullopt, now);
    return;
  }
  if (!candidate_ || candidate_->identity != seen) candidate_ = IdentityCandidate{seen, now, false, std::nullopt};
  IdentityCandidate& c = *candidate_;
  if (now - c.first_seen < settle_s) return;

  // The comparison needs an address recorded under the current identity and no tunnel hiding the
  // real one; failing either, the fingerprint is taken as a new network.
  const bool record_here = public_addr_ && public_addr_->identity == identity_;
  if (!record_here || view.tunnel_hides_address()) {
    adopt(view, *route, seen, std::nullopt, now);
    return;
  }
  // Asked once per candidate. Later calls pass this point and return below until take_public_addr
  // has filled in the address, or a captive portal settles the matter.
  if (!c.check_asked) {
    c.check_asked = true;
    view.ask_public_addr();
    return;
  }
  if (view.captive_portal()) {
    adopt(view, *route, seen, std::nullopt, now);
    return;
  }
  if (!c.public_addr) return;
  if (same_address(public_addr_->addr.ip, c.public_addr->ip)) {
    same_network_found(view, seen);
  } else {
    adopt(view, *route, seen, c.public_addr, now);
  }
}

// Call only with an identity set and a candidate holding its public address, since both are
// dereferenced here. The identity stays as it was; the new fingerprint becomes an alias of it.
void NetworkIdentity::same_network_found(IdentityView& view, const std::string& seen) {
  daemon_log()->info("the router answers from a new address: the same network");
  // Any earlier pair for this fingerprint goes first, so it maps to one target and the new pair
  // counts as the newest when the oldest are cut.
  std::erase_if(pairs_, [&](const daemon_meta::SameNetwork::Pair& p) { return p[0] == seen; });
  pairs_.push_back({seen, *identity_});
  while (pairs_.size() > same_network_kept) pairs_.erase(pairs_.begin());
  rebuild_lookup();
  const std::string text = daemon_meta::SameNetwork{pairs_}.to_json();
  if (auto stored = view.store().meta_set(store::meta_key::same_network, text); !stored) {
    daemon_log()->error("store: same network: {}", stored.error().text());
  }
  public_addr_ = PublicAddrRecord{*identity_, *candidate_->public_addr};
  candidate_.reset();
}

void NetworkIdentity::adopt(IdentityView& view, const platform::Route& route, const std::string& seen,
                            std::optional<wire::PublicAddr> addr, double now) {
  // Read before the candidate is cleared, so that an address already asked for is not asked for
  // again below.
  const bool asked = candidate_ && candidate_->check_asked;
  candidate_.reset();
  const bool had_identity = identity_.has_value();
  identity_ = seen;
  identity_route_ = std::pair{route.gateway, route.iface};
  // Without an address the old record stays under its old identity, and public_addr_of finds
  // nothing for the new one unless the identities match.
  if (addr) public_addr_ = PublicAddrRecord{seen, std::move(*addr)};
  const std::optional<platform::IfaceKind> before = iface_kind_;
  iface_kind_ = route.kind;
  view.identity_taken(now);
  // The first identity after a start or forget is not a change of network, so no event is raised
  // for it.
  if (had_identity) {
    if (!asked) view.ask_public_addr();
    view.network_changed(before, route.kind, now);
  }
}

// ---- the public address ----

void NetworkIdentity::take_public_addr(IdentityView& view, const wire::PublicAddr& addr, double now) {
  if (candidate_) {
    // While a candidate is open the record must stay untouched, as it is the old side of the
    // comparison. An address arriving before the question was asked is dropped.
    if (candidate_->check_asked) candidate_->public_addr = addr;
    return;
  }
  if (!identity_) return;
  if (!public_addr_ || !(public_addr_->addr == addr)) daemon_log()->info("public address: {}", addr.ip);
  // Compared before the record is overwritten. Only a new ip under the same identity brings the
  // speed check forward, and not while one is running.
  if (public_addr_ && public_addr_->identity == *identity_ && public_addr_->addr.ip != addr.ip &&
      !view.speed_check_running()) {
    daemon_log()->info("public address changed on the same network: checking again");
    view.check_speed_soon(now);
  }
  public_addr_ = PublicAddrRecord{*identity_, addr};
}

bool NetworkIdentity::traced_address(const std::string& fingerprint, const wire::PublicAddr& addr) {
  if (public_addr_ && public_addr_->identity == fingerprint && public_addr_->addr == addr) return false;
  public_addr_ = PublicAddrRecord{fingerprint, addr};
  return true;
}

}  // namespace tolvaran::agent
