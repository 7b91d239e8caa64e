// The platform-neutral part of the route layer: what every reader shares.
#include "tolvaran/core/platform/routes.hpp"

#include <cctype>

namespace tolvaran::platform {

// Interface and gateway alone decide; two routes without a gateway on one interface count as the
// same network.
bool Route::same_network(const Route& a, const Route& b) { return a.iface == b.iface && a.gateway == b.gateway; }

// An unknown egress counts as not on link.
bool RouteReader::on_link(const IpAddr& dst) {
  auto e = egress(dst);
  return e && !e->gateway && !e->tunnel;
}

// Only hex digits are looked at, so separators and letter case do not matter. All zeros or all f
// (broadcast) identifies no single device.
bool usable_mac(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.empty()) return false;
  if (hex.find_first_not_of('0') == std::string::npos) return false;
  if (hex.find_first_not_of('f') == std::string::npos) return false;
  return true;
}

}  // namespace tolvaran::platform
