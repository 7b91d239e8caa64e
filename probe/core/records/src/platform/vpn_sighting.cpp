/*
 * Decides from the probes' egresses whether a VPN carries their traffic, and which interface to
 * name for it. sight() gathers the probes that through_tunnel() picks out and names the interface
 * that carries the largest number; the resulting Sighting gives the wire form and the event text.
 * router_reached_directly() is a separate, stricter check that the known egresses use the route
 * itself. Both skip probes without a known egress.
 */
#include "tolvaran/core/platform/vpn_sighting.hpp"

#include <algorithm>

#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::vpn {
namespace {

// The same interface as the route's: by index when both are known, else by name.
bool same_iface(const platform::Route& route, const Egress& egress) {
  if (route.index != 0 && egress.index != 0) return route.index == egress.index;
  return route.iface == egress.iface;
}

// One tunnel interface and how many probes left through it. The name is a view into the probes'
// egress data, so a tally must not outlive them.
struct Tally {
  std::string_view iface;
  std::optional<TunnelType> kind;
  std::size_t count = 0;
};

}  // namespace

wire::Vpn Sighting::wire(std::int64_t since) const {
  wire::Vpn out;
  out.iface = std::string(utf8::cut_bytes(iface, iface_max_bytes));
  out.type = tunnel_type;
  out.scope = partial() ? Scope::partial : Scope::full;
  const std::size_t keep = std::min(via.size(), via_max);
  out.via.assign(via.begin(), via.begin() + static_cast<std::ptrdiff_t>(keep));
  // Held to the same bound as the via list, so the count sent stays in step with the shortened
  // list.
  out.probed = std::min<std::uint64_t>(probed, via_max);
  out.since = since;
  return out;
}

std::string Sighting::detail() const {
  const Strings& words = strings().strings;
  return fill(partial() ? words.event_vpn_partial : words.event_vpn, "{iface}", iface);
}

bool router_reached_directly(const std::optional<platform::Route>& route, std::span<const ProbeEgress> probes) {
  if (!route || !route->gateway) return false;
  // Stays false when no probe has a known egress, so missing data is never reported as a direct
  // path.
  bool any = false;
  for (const ProbeEgress& p : probes) {
    if (!p.egress) continue;
    any = true;
    const Egress& e = *p.egress;
    if (!same_iface(*route, e) || e.tunnel) return false;
    // An egress that names no gateway is accepted; only a different gateway counts against it.
    if (e.gateway && *e.gateway != *route->gateway) return false;
  }
  return any;
}

std::optional<Sighting> sight(const std::optional<platform::Route>& route, std::span<const ProbeEgress> probes) {
  Sighting s;
  std::vector<Tally> tallies;
  for (const ProbeEgress& p : probes) {
    if (!p.egress) continue;
    // Counted before the tunnel test: three known egresses, two of them tunnelled, give probed 3
    // and two keys in via.
    ++s.probed;
    if (!through_tunnel(route, *p.egress)) continue;
    s.via.push_back(p.key);
    auto it = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.iface == p.egress->iface; });
    if (it == tallies.end()) {
      tallies.push_back(Tally{p.egress->iface, p.egress->tunnel, 1});
    } else {
      ++it->count;
    }
  }
  if (tallies.empty()) return std::nullopt;
  const Tally* best = &tallies.front();
  for (const Tally& t : tallies) {
    if (t.count > best->count) best = &t;  // strictly more: a tie keeps the first seen
  }
  s.iface = std::string(best->iface);
  s.tunnel_type = best->kind.value_or(TunnelType::tunnel);
  return s;
}

// Builds a key from the interface and, when it is not empty, the exit: tun0 with exit x gives
// "tun0@x", without one "tun0". Both parts are cut to their byte limits.
std::string identity(std::string_view iface, std::optional<std::string_view> exit) {
  std::string key(utf8::cut_bytes(iface, iface_max_bytes));
  if (exit && !exit->empty()) {
    key.push_back('@');
    key.append(utf8::cut_bytes(*exit, exit_max_bytes));
  }
  return key;
}

}  // namespace tolvaran::vpn
