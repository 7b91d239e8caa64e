/*
 * Words a VPN's detail line, matches tunnel keys, and rates a tunnel's latency against its own
 * past. For the rating, `baseline` condenses earlier values into a usual level and a spread, and
 * `tunnel_band` compares a new figure with them. Words and thresholds come from `strings()`.
 */
#include "tolvaran/core/record/vpn.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::vpn {

namespace {

struct Key {
  std::string_view iface;
  std::optional<std::string_view> exit;
};

// "wg0@de" gives "wg0" and "de"; "wg0@" gives an empty exit, which is not the same as none. Both
// parts are views into `key`, which must outlive them.
Key split_key(std::string_view key) {
  const auto at = key.find('@');
  if (at == std::string_view::npos) return {key, std::nullopt};
  return {key.substr(0, at), key.substr(at + 1)};
}

}  // namespace

std::string node_detail(const wire::Vpn& vpn, std::optional<std::string_view> country) {
  const Strings& words = strings().strings;
  if (vpn.scope == Scope::partial) {
    return fill(fill(words.node_vpn_partial, "{n}", std::to_string(vpn.via.size())), "{m}",
                std::to_string(vpn.probed));
  }
  if (country && !country->empty()) {
    return fill(fill(words.node_vpn_detail, "{iface}", vpn.iface), "{country}", *country);
  }
  return fill(words.node_vpn_detail_no_country, "{iface}", vpn.iface);
}

bool same_tunnel(std::string_view a, std::string_view b) {
  const Key x = split_key(a);
  const Key y = split_key(b);
  if (x.iface != y.iface) return false;
  // A key without an exit matches any exit, so the relation is not transitive: "wg0" matches
  // "wg0@a" and "wg0@b", which do not match each other.
  return !x.exit || !y.exit || *x.exit == *y.exit;
}

std::optional<Baseline> baseline(std::span<const double> values) {
  std::vector<double> kept;
  kept.reserve(values.size());
  for (double v : values) {
    if (std::isfinite(v)) kept.push_back(v);
  }
  // The empty check still matters when the configured minimum is 0, as there would be no value to
  // rank.
  if (kept.size() < strings().colour.baseline_min_minutes || kept.empty()) return std::nullopt;
  std::ranges::sort(kept);
  Baseline b;
  b.baseline = nearest_rank(kept, 0.5);
  const double spread = nearest_rank(kept, 0.9) - b.baseline;
  b.spread = spread > 0.0 ? spread : 0.0;
  b.minutes = kept.size();
  return b;
}

TunnelBand tunnel_band(std::optional<double> figure_ms, bool down, const std::optional<Baseline>& level) {
  if (down) return TunnelBand::down;
  if (!figure_ms || !level) return TunnelBand::plain;
  const Colour& colour = strings().colour;
  const double excess = *figure_ms - level->baseline;
  const double allowance = level->spread * colour.spread_factor;
  // Red is tested first, as a red figure normally passes the amber limit too. With baseline 40,
  // spread 5, factor 2 and an amber excess of 30, amber starts at 40 + 30 + 10 = 80 ms.
  if (excess >= colour.red_excess_ms + allowance) return TunnelBand::red;
  if (excess >= colour.amber_excess_ms + allowance) return TunnelBand::amber;
  return TunnelBand::plain;
}

}  // namespace tolvaran::vpn
