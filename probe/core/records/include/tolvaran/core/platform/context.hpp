// The network context of a measured minute: the link in use, the network behind the router,
// the VPN tunnel carrying the probes and the probes the system refused to send. Each record has
// one JSON form wherever it appears (minute rows, test records, the live snapshot): keys in
// declared order, absent members left out, missing and null read alike as absent, a key given
// twice refused, unknown keys skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::wire {

// A link kind as a stored or received record holds it: one of the interface kinds, or another
// word kept as it is.
using LinkKind = json::OpenWord<platform::IfaceKind>;

// The link of the default route during a minute. `kind` is wifi, ethernet or other (other also
// when there is no default route); the rest is filled from a Wi-Fi reading.
struct Link {
  LinkKind kind;
  std::optional<std::int32_t> rssi_dbm;
  std::optional<std::int32_t> noise_dbm;
  std::optional<std::uint32_t> band_mhz;
  std::optional<std::uint32_t> width_mhz;
  std::optional<std::uint32_t> tx_rate_mbps;
  std::optional<std::uint32_t> rx_rate_mbps;
  std::optional<std::string> phy;
  std::optional<double> retry_pct;
  std::optional<double> ack_failure_pct;
  std::optional<double> fcs_error_pct;
  std::optional<double> ap_load_pct;
  std::optional<std::uint32_t> ap_stations;
  std::optional<std::uint32_t> co_channel_aps;
  std::optional<std::uint32_t> co_channel_best_pct;

  // A link of the given kind with every measurement absent.
  static Link of_kind(platform::IfaceKind kind);

  static constexpr auto json_fields() {
    return json::fields<Link>(
        "struct Link",
        json::field("kind", &Link::kind),
        json::omit_if_none("rssi_dbm", &Link::rssi_dbm),
        json::omit_if_none("noise_dbm", &Link::noise_dbm),
        json::omit_if_none("band_mhz", &Link::band_mhz),
        json::omit_if_none("width_mhz", &Link::width_mhz),
        json::omit_if_none("tx_rate_mbps", &Link::tx_rate_mbps),
        json::omit_if_none("rx_rate_mbps", &Link::rx_rate_mbps),
        json::omit_if_none("phy", &Link::phy),
        json::omit_if_none("retry_pct", &Link::retry_pct),
        json::omit_if_none("ack_failure_pct", &Link::ack_failure_pct),
        json::omit_if_none("fcs_error_pct", &Link::fcs_error_pct),
        json::omit_if_none("ap_load_pct", &Link::ap_load_pct),
        json::omit_if_none("ap_stations", &Link::ap_stations),
        json::omit_if_none("co_channel_aps", &Link::co_channel_aps),
        json::omit_if_none("co_channel_best_pct", &Link::co_channel_best_pct));
  }
  static json::Result<Link> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const Link&, const Link&) = default;
};

// What kind of network the default route's gateway leads to. The enumerators carry a trailing
// underscore where the word is a C++ keyword; their JSON words are "private", "tether", "public".
enum class NetworkKind : std::uint8_t { private_, tether, public_ };

inline constexpr json::Words<NetworkKind, 3> network_kind_words{{"private", "tether", "public"}};
constexpr const auto& json_words(NetworkKind) { return network_kind_words; }

// The address the internet sees, as the trace page reported it.
struct PublicAddr {
  std::string ip;
  std::optional<std::string> country;
  std::optional<std::string> colo;

  static constexpr auto json_fields() {
    return json::fields<PublicAddr>("struct PublicAddr", json::field("ip", &PublicAddr::ip),
                                    json::omit_if_none("country", &PublicAddr::country),
                                    json::omit_if_none("colo", &PublicAddr::colo));
  }
  static json::Result<PublicAddr> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const PublicAddr&, const PublicAddr&) = default;
};

// The network reached through the default route's gateway.
struct Network {
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  NetworkKind kind = NetworkKind::private_;
  std::optional<std::string> gateway;
  std::optional<PublicAddr> public_addr;  // JSON key "public"

  static constexpr auto json_fields() {
    return json::fields<Network>("struct Network", json::field("fingerprint", &Network::fingerprint),
                                 json::field("kind", &Network::kind), json::omit_if_none("gateway", &Network::gateway),
                                 json::omit_if_none("public", &Network::public_addr));
  }
  static json::Result<Network> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const Network&, const Network&) = default;
};

// The VPN tunnel in use during a minute. Every key is always written and required.
struct Vpn {
  std::string iface;
  vpn::TunnelType type = vpn::TunnelType::tunnel;
  vpn::Scope scope = vpn::Scope::full;
  std::vector<std::string> via;
  std::uint64_t probed = 0;
  std::int64_t since = 0;

  static constexpr auto json_fields() {
    return json::fields<Vpn>("struct Vpn", json::field("iface", &Vpn::iface), json::field("type", &Vpn::type),
                             json::field("scope", &Vpn::scope), json::field("via", &Vpn::via),
                             json::field("probed", &Vpn::probed), json::field("since", &Vpn::since));
  }
  static json::Result<Vpn> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const Vpn&, const Vpn&) = default;
};

// The leg of a refused probe.
enum class BlockedLeg : std::uint8_t { local, edge, internet };
inline constexpr json::Words<BlockedLeg, 3> blocked_leg_words{{"local", "edge", "internet"}};
constexpr const auto& json_words(BlockedLeg) { return blocked_leg_words; }

// One probe whose sends the operating system refused. Every key is always written and required.
struct BlockedProbe {
  BlockedLeg leg = BlockedLeg::local;
  std::string instrument;  // the probe's key
  std::string reason;      // one line of at most 160 bytes, made by blocked_reason
  std::int64_t since = 0;  // first refusal of the current run, Unix seconds

  static constexpr auto json_fields() {
    return json::fields<BlockedProbe>("struct BlockedProbe", json::field("leg", &BlockedProbe::leg),
                                      json::field("instrument", &BlockedProbe::instrument),
                                      json::field("reason", &BlockedProbe::reason),
                                      json::field("since", &BlockedProbe::since));
  }
  static json::Result<BlockedProbe> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const BlockedProbe&, const BlockedProbe&) = default;
};

// The most bytes a blocked probe's reason holds.
inline constexpr std::size_t blocked_reason_max = 160;

// Turns a refusal text into one line of at most 160 bytes: control characters become spaces,
// runs of (Unicode) white space collapse to one space, the ends are trimmed, and a word that no
// longer fits is cut at a character boundary. Bytes that are not UTF-8 become U+FFFD, so the
// reason is always valid UTF-8. An empty or blank text gives an empty reason.
std::string blocked_reason(std::string_view text);

}  // namespace tolvaran::wire
