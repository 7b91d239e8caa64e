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

namespace tolvaran::vpn {

// The kind of tunnel interface that carries the probes. Written as lower-case JSON strings,
// compared exactly (case-sensitive) on reading.
enum class TunnelType : std::uint8_t { wireguard, tailscale, tun, ppp, tunnel };

// How much of the probing the tunnel carries: every probed route, or only some (split tunnel).
enum class Scope : std::uint8_t { full, partial };

inline constexpr std::array<std::string_view, 5> tunnel_type_words{"wireguard", "tailscale", "tun", "ppp", "tunnel"};
inline constexpr std::array<std::string_view, 2> scope_words{"full", "partial"};

// The JSON string of each value (without quotes).
constexpr std::string_view word(TunnelType t) { return tunnel_type_words[static_cast<std::size_t>(t)]; }
constexpr std::string_view word(Scope s) { return scope_words[static_cast<std::size_t>(s)]; }

// The value whose word equals `w` exactly, or none.
std::optional<TunnelType> tunnel_type_from_word(std::string_view w);
std::optional<Scope> scope_from_word(std::string_view w);

// JSON reading: a string naming a value; any other word gives "unknown variant `x`, expected …",
// a value that is not a string the reader's type error. Found by the json::decode templates
// (and so by ObjectReader::required/optional) through argument-dependent lookup.
std::optional<json::Error> decode(const json::Value& v, TunnelType& out);
std::optional<json::Error> decode(const json::Value& v, Scope& out);

// JSON writing: the word between double quotes, as a value of the enclosing record.
void write_json(json::Writer& w, TunnelType t);
void write_json(json::Writer& w, Scope s);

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

  static json::Result<Strings> from_json(const json::Value& v);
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

  static json::Result<Colour> from_json(const json::Value& v);
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct VpnSpec {
  std::string version;
  Strings strings;
  Colour colour;

  static json::Result<VpnSpec> from_json(const json::Value& v);
  friend bool operator==(const VpnSpec&, const VpnSpec&) = default;
};

// Reads a table text strictly: every declared key required and given once, undeclared keys
// (the commentary) skipped, nothing but white space after the object.
json::Result<VpnSpec> read_spec(std::string_view text);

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
std::string fill(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace tolvaran::vpn
