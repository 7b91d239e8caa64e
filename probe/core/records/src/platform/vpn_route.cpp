/*
 * Tells the real network line apart from a VPN laid over it. Interface names suggest a tunnel's
 * type, the route table yields the underlying line, and a probe's egress is then compared with a
 * route to see whether it leaves through a tunnel instead.
 */
#include "tolvaran/core/platform/vpn_route.hpp"

#include <algorithm>
#include <cctype>

namespace tolvaran::vpn {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Returns the matching row with the lowest order, or null when none matches. The pointer is into
// rows and lives no longer than they do.
const TableRoute* first_of(std::span<const TableRoute> rows, auto&& pred) {
  const TableRoute* best = nullptr;
  for (const TableRoute& r : rows) {
    if (!pred(r)) continue;
    if (!best || r.order < best->order) best = &r;  // ties keep the earlier row
  }
  return best;
}

}  // namespace

TunnelType kind_by_name(std::string_view name, TunnelType fallback) {
  const std::string n = lower(name);
  if (contains(n, "tailscale")) return TunnelType::tailscale;
  if (n.starts_with("wg") || contains(n, "wireguard") || contains(n, "nordlynx")) return TunnelType::wireguard;
  if (n.size() >= 3) {
    // Prefixes catch numbered names such as ppp0 or tun1; the contains tests further down catch
    // longer adapter names with the word anywhere in them.
    if (n.starts_with("ppp")) return TunnelType::ppp;
    if (n.starts_with("tun")) return TunnelType::tun;
    if (n.size() >= 4 && n.starts_with("utun")) return TunnelType::tun;
    if (n.starts_with("tap")) return TunnelType::tun;
  }
  if (contains(n, "wintun") || contains(n, "openvpn") || contains(n, "tap-windows")) return TunnelType::tun;
  return fallback;
}

std::optional<LineRoute> line_route(std::span<const TableRoute> rows) {
  if (const TableRoute* r = first_of(rows, [](const TableRoute& r) { return r.prefix == 0 && r.gateway && !r.tunnel; })) {
    return LineRoute{r->iface, r->gateway};
  }
  const TableRoute* def = first_of(rows, [](const TableRoute& r) { return r.prefix == 0; });
  if (!def) return std::nullopt;
  // Here each default route is a tunnel or lacks a gateway. VPN clients commonly pin a /32 route
  // to their own server through the real line, so such a route on another interface reveals that
  // line's gateway.
  const TableRoute* host = first_of(rows, [&](const TableRoute& r) {
    return r.prefix == 32 && r.gateway && !r.cloned && r.iface != def->iface;
  });
  if (host) return LineRoute{host->iface, host->gateway};
  return LineRoute{def->iface, def->gateway};
}

bool through_tunnel(const std::optional<platform::Route>& route, const Egress& egress) {
  if (!egress.tunnel) return false;
  if (!route) return true;
  // Index 0 means unknown, in which case names are compared. A tunnel egress on the route's own
  // interface is not counted, since it is the line itself.
  if (egress.index != 0 && route->index != 0) return egress.index != route->index;
  return egress.iface != route->iface;
}

}  // namespace tolvaran::vpn
