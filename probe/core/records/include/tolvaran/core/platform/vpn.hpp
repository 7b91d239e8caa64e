// VPN words and the tunnel leg's colour numbers (the built-in table spec/vpn.json), and the two
// enumerations that describe a sighted tunnel: its kind and how much of the probing it carries.
//
// The table is parsed once per process, at its first use, and is read-only afterwards. Route
// logic (egress, the physical line, the tunnel classifier) lives in vpn_route.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::vpn {

// The kind of tunnel interface that carries the probes. Written as lower-case JSON strings,
// compared exactly (case-sensitive) on reading.
enum class TunnelType : std::uint8_t { wireguard, tailscale, tun, ppp, tunnel };

// How much of the probing the tunnel carries: every probed route, or only some (split tunnel).
enum class Scope : std::uint8_t { full, partial };

// Their JSON words: a string naming a value, compared exactly; any other word is
// "unknown variant `x`, expected …".
inline constexpr json::Words<TunnelType, 5> tunnel_type_words{{"wireguard", "tailscale", "tun", "ppp", "tunnel"}};
inline constexpr json::Words<Scope, 2> scope_words{{"full", "partial"}};
constexpr const auto& json_words(TunnelType) { return tunnel_type_words; }
constexpr const auto& json_words(Scope) { return scope_words; }

// The 23 words every surface uses when a reading was taken through a VPN. Placeholders in
// braces ({iface}, {country}, {n}, {m}, {elapsed}, {start}, {end}, {mbps}, {label}) are filled
// by the caller with `fill`.
struct Strings {
  std::string band_suffix;
  std::string state_tunnel_down;
  std::string down_notice;
  std::string node_vpn_title;
  std::string node_vpn_detail;
  std::string node_vpn_detail_no_country;
  std::string node_vpn_partial;
  std::string leg_local;
  std::string leg_tunnel;
  std::string leg_exit;
  std::string notify_tunnel_down_title;
  std::string notify_tunnel_down_body;
  std::string notify_tunnel_recovered_title;
  std::string notify_tunnel_recovered_body;
  std::string event_tunnel_outage_sentence;
  std::string report_vpn_span;
  std::string speed_caption;
  std::string event_vpn;
  std::string event_vpn_partial;
  std::string event_tether;
  std::string event_tunnel_outage_detail;
  std::string event_tunnel_disruption_detail;
  std::string through_a_vpn;

  static constexpr auto json_fields() {
    return json::fields<Strings>(
        "struct Strings",
        json::field("band_suffix", &Strings::band_suffix),
        json::field("state_tunnel_down", &Strings::state_tunnel_down),
        json::field("down_notice", &Strings::down_notice),
        json::field("node_vpn_title", &Strings::node_vpn_title),
        json::field("node_vpn_detail", &Strings::node_vpn_detail),
        json::field("node_vpn_detail_no_country", &Strings::node_vpn_detail_no_country),
        json::field("node_vpn_partial", &Strings::node_vpn_partial),
        json::field("leg_local", &Strings::leg_local),
        json::field("leg_tunnel", &Strings::leg_tunnel),
        json::field("leg_exit", &Strings::leg_exit),
        json::field("notify_tunnel_down_title", &Strings::notify_tunnel_down_title),
        json::field("notify_tunnel_down_body", &Strings::notify_tunnel_down_body),
        json::field("notify_tunnel_recovered_title", &Strings::notify_tunnel_recovered_title),
        json::field("notify_tunnel_recovered_body", &Strings::notify_tunnel_recovered_body),
        json::field("event_tunnel_outage_sentence", &Strings::event_tunnel_outage_sentence),
        json::field("report_vpn_span", &Strings::report_vpn_span),
        json::field("speed_caption", &Strings::speed_caption),
        json::field("event_vpn", &Strings::event_vpn),
        json::field("event_vpn_partial", &Strings::event_vpn_partial),
        json::field("event_tether", &Strings::event_tether),
        json::field("event_tunnel_outage_detail", &Strings::event_tunnel_outage_detail),
        json::field("event_tunnel_disruption_detail", &Strings::event_tunnel_disruption_detail),
        json::field("through_a_vpn", &Strings::through_a_vpn));
  }
  friend bool operator==(const Strings&, const Strings&) = default;
};

// The numbers of the tunnel leg's colour rule: the baseline is the median far-leg latency of
// the same tunnel's stored minutes within `baseline_window_s` (at least `baseline_min_minutes`
// of them); the leg turns amber or red when its excess over that baseline reaches
// `amber_excess_ms` or `red_excess_ms` plus `spread_factor` times the baseline's spread.
struct Colour {
  std::int64_t baseline_window_s = 0;
  std::uint64_t baseline_min_minutes = 0;
  double spread_factor = 0.0;
  double amber_excess_ms = 0.0;
  double red_excess_ms = 0.0;

  static constexpr auto json_fields() {
    return json::fields<Colour>("struct Colour", json::field("baseline_window_s", &Colour::baseline_window_s),
                                json::field("baseline_min_minutes", &Colour::baseline_min_minutes),
                                json::field("spread_factor", &Colour::spread_factor),
                                json::field("amber_excess_ms", &Colour::amber_excess_ms),
                                json::field("red_excess_ms", &Colour::red_excess_ms));
  }
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct VpnSpec {
  std::string version;
  Strings strings;
  Colour colour;

  static constexpr auto json_fields() {
    return json::fields<VpnSpec>("struct VpnSpec", json::field("version", &VpnSpec::version),
                                 json::field("strings", &VpnSpec::strings), json::field("colour", &VpnSpec::colour));
  }
  // Reads a table text strictly: every declared key required and given once, undeclared keys
  // (the commentary) skipped, nothing but white space after the object.
  static json::Result<VpnSpec> read(std::string_view text);
  friend bool operator==(const VpnSpec&, const VpnSpec&) = default;
};

// Reads a built-in table text, or stops the program with "spec/vpn.json is valid: " and the
// reader's error: a built-in table that does not read is a fault of the build, with no fallback.
VpnSpec read_builtin_or_stop(std::string_view text);

// The process-wide table, parsed from the built-in text at the first call (exactly once, even
// when several threads ask at once). A built-in text that does not read stops the program.
const VpnSpec& strings();

// How many times this process has parsed the built-in table (0 or 1): lets tests see the
// one-time guard at work.
int builtin_parse_count();

// Replaces every occurrence of `placeholder` (braces included) in `text` with `value`; no
// escaping, no formatting.
using utf8::fill;

}  // namespace tolvaran::vpn
