// The tunnel as the panel shows it: the caption of the VPN stop on the path, whether two tunnel
// keys name one tunnel, the tunnel leg's own recent level and the colour of a current figure
// against that level. Many tunnels add a lot of delay of their own, so the tunnel leg is judged
// against its own history rather than the fixed latency bands.
//
// Plain functions; the words and thresholds come from the built-in VPN table (platform/vpn.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/context.hpp"

namespace tolvaran::vpn {

// The second line of the VPN stop: "partly · 3 of 5 probes" for a split tunnel, else the
// interface with the country after it when one is given and not empty ("utun4 · DE"), else the
// interface alone.
std::string node_detail(const wire::Vpn& vpn, std::optional<std::string_view> country);

// Whether two tunnel keys (`identity`: "utun4" or "utun4@FRA") name the same tunnel: equal
// interfaces, and equal exits when both keys carry one. A key without an exit matches any exit
// of its interface.
bool same_tunnel(std::string_view a, std::string_view b);

// The tunnel leg's recent level: the median of the minutes' figures and how far their 90th
// percentile lies above it (never below 0), in milliseconds.
struct Baseline {
  double baseline = 0.0;
  double spread = 0.0;
  std::uint64_t minutes = 0;  // how many figures it rests on
  friend bool operator==(const Baseline&, const Baseline&) = default;
};

// The level of the finite figures among `values` (by nearest rank, ties to even); none when
// fewer of them than the table's `baseline_min_minutes` remain.
std::optional<Baseline> baseline(std::span<const double> values);

// The colour of the tunnel leg: 3 when it is down; 0 without a figure or a baseline; else 2 when
// the excess over the baseline reaches the table's red threshold, 1 when it reaches the amber
// one (each raised by the spread times `spread_factor`), 0 otherwise.
enum class TunnelBand : std::uint8_t { plain = 0, amber = 1, red = 2, down = 3 };
TunnelBand tunnel_band(std::optional<double> figure_ms, bool down, const std::optional<Baseline>& level);

}  // namespace tolvaran::vpn
