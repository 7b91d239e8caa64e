// The panel's own record of the running agent's snapshot `live.json`: the 22 members the panel
// uses, each with the type the panel reads it as, and nothing of the agent's own vocabulary. The
// agent writes more members, and newer agents write members and words this panel has never seen;
// none of that may cost the panel its live state, so:
//
// - a member that is not one of the record's fields is skipped with its whole value (which must
//   still be well-formed JSON), at the top and in every section;
// - words (the state, the route's kinds, the tunnel's type and scope, the own-traffic level, the
//   loss band, the tray's band, the speed check's words) are plain text, passed on as written;
// - every member and every field of a defaulted section may be absent and then takes its default,
//   so `{}` reads as the default record; the strict sections (`scored_from`, `notices`,
//   `local_loss`) and the shared records inside (`Stats`, the link, the lookup finding, the
//   removal) keep their own rules.
//
// What is refused, making the whole snapshot no live state: a text that is not one JSON object
// (a byte-order mark, text after the closing brace), a field given twice, a field of the wrong JSON
// type (a fraction where an integer belongs, a negative count), null where the field is no
// optional (`upload`, `content` and `tray` included), a strict section missing a field, a section
// or a finding or removal written as anything but an object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/series.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::panel::view {

namespace detail {

// An optional record that reads only from an object (or null, or absence): the shared records
// also take a positional array, which the snapshot never holds.
template <class T>
std::optional<json::Error> object_or_null(const json::Value* v, std::optional<T>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_object()) return json::invalid_type(*v, T::json_fields().name);
  return json::decode(*v, out);
}

}  // namespace detail

// The default route (defaulted).
struct LiveRoute {
  std::string iface;
  std::string kind;  // the agent's words: "wifi", "ethernet", "other"
  std::optional<std::string> gateway;
  std::optional<std::string> network_kind;  // the agent's words: "private", "tether", "public"

  static constexpr auto json_fields() {
    using T = LiveRoute;
    return json::fields<T>("struct LiveRoute", json::defaulted("iface", &T::iface), json::defaulted("kind", &T::kind),
                           json::null_if_none("gateway", &T::gateway),
                           json::null_if_none("network_kind", &T::network_kind));
  }
  friend bool operator==(const LiveRoute&, const LiveRoute&) = default;
};

// The VPN tunnel the agent sees (defaulted).
struct LiveVpn {
  std::string iface;
  std::string type;   // the agent's words: "wireguard", "tailscale", "tun", "ppp", "tunnel"
  std::string scope;  // "full" or "partial"
  std::vector<std::string> via;
  std::int64_t since = 0;
  std::optional<std::uint64_t> probed;
  std::optional<std::string> country;
  std::optional<std::string> exit;

  static constexpr auto json_fields() {
    using T = LiveVpn;
    return json::fields<T>("struct LiveVpn", json::defaulted("iface", &T::iface), json::defaulted("type", &T::type),
                           json::defaulted("scope", &T::scope), json::defaulted("via", &T::via),
                           json::defaulted("since", &T::since), json::null_if_none("probed", &T::probed),
                           json::null_if_none("country", &T::country), json::null_if_none("exit", &T::exit));
  }
  friend bool operator==(const LiveVpn&, const LiveVpn&) = default;
};

// The path past the router split at the provider's edge (defaulted).
struct LiveEdgeLegs {
  Stats isp;
  Stats beyond;

  static constexpr auto json_fields() {
    using T = LiveEdgeLegs;
    return json::fields<T>("struct LiveEdgeLegs", json::defaulted("isp", &T::isp),
                           json::defaulted("beyond", &T::beyond));
  }
  friend bool operator==(const LiveEdgeLegs&, const LiveEdgeLegs&) = default;
};

// The window the index was scored from (strict): the agent's own record, read as it is written.
using ScoredFrom = live::ScoredFrom;

// This computer's own traffic beside the line (defaulted).
struct LiveOwnTraffic {
  double window_s = 0.0;
  double down_mbps = 0.0;
  double up_mbps = 0.0;
  std::optional<double> line_down_mbps;
  std::optional<double> line_up_mbps;
  std::optional<double> line_at;
  std::optional<double> down_share;
  std::optional<double> up_share;
  bool down_busy = false;
  bool up_busy = false;
  std::string level;  // the agent's words: "quiet", "busy", "most"

  static constexpr auto json_fields() {
    using T = LiveOwnTraffic;
    return json::fields<T>(
        "struct LiveOwnTraffic", json::defaulted("window_s", &T::window_s), json::defaulted("down_mbps", &T::down_mbps),
        json::defaulted("up_mbps", &T::up_mbps), json::null_if_none("line_down_mbps", &T::line_down_mbps),
        json::null_if_none("line_up_mbps", &T::line_up_mbps), json::null_if_none("line_at", &T::line_at),
        json::null_if_none("down_share", &T::down_share), json::null_if_none("up_share", &T::up_share),
        json::defaulted("down_busy", &T::down_busy), json::defaulted("up_busy", &T::up_busy),
        json::defaulted("level", &T::level));
  }
  friend bool operator==(const LiveOwnTraffic&, const LiveOwnTraffic&) = default;
};

// The near leg's loss over the last minutes on this network (strict).
struct LocalLoss {
  double loss = 0.0;
  std::string band;  // the agent's words: "ok", "warn", "bad"
  std::uint64_t minutes = 0;
  double router = 0.0;
  double anchor = 0.0;

  static constexpr auto json_fields() {
    using T = LocalLoss;
    return json::fields<T>("struct LocalLoss", json::field("loss", &T::loss), json::field("band", &T::band),
                           json::field("minutes", &T::minutes), json::field("router", &T::router),
                           json::field("anchor", &T::anchor));
  }
  friend bool operator==(const LocalLoss&, const LocalLoss&) = default;
};

// The upload to the sink (defaulted; never null).
struct LiveUpload {
  bool enrolled = false;
  std::optional<std::string> sink;
  std::int64_t queue_len = 0;
  bool revoked = false;
  bool too_old = false;
  std::optional<std::string> unreachable;
  std::uint64_t dropped_lines = 0;
  std::optional<leave::Removal> removed;

  static constexpr auto json_fields() {
    using T = LiveUpload;
    return json::fields<T>(
        "struct LiveUpload", json::defaulted("enrolled", &T::enrolled), json::null_if_none("sink", &T::sink),
        json::defaulted("queue_len", &T::queue_len), json::defaulted("revoked", &T::revoked),
        json::defaulted("too_old", &T::too_old), json::null_if_none("unreachable", &T::unreachable),
        json::defaulted("dropped_lines", &T::dropped_lines),
        json::null_if_none("removed", &T::removed).read_with(&detail::object_or_null<leave::Removal>));
  }
  friend bool operator==(const LiveUpload&, const LiveUpload&) = default;
};

// How the last asked-for speed check ended (defaulted).
struct LiveCheckOutcome {
  double asked = 0.0;
  double at = 0.0;
  std::string result;  // the agent's words: "ok", "failed", "discarded", "metered", …

  static constexpr auto json_fields() {
    using T = LiveCheckOutcome;
    return json::fields<T>("struct LiveCheckOutcome", json::defaulted("asked", &T::asked),
                           json::defaulted("at", &T::at), json::defaulted("result", &T::result));
  }
  friend bool operator==(const LiveCheckOutcome&, const LiveCheckOutcome&) = default;
};

// The speed check (defaulted; never null).
struct LiveContent {
  std::optional<std::int64_t> last_ts;
  std::optional<double> last_down_mbps;
  std::optional<double> last_up_mbps;
  std::optional<std::string> last_failure;
  std::optional<double> score;
  std::int64_t samples = 0;
  bool scored = false;
  std::optional<double> score_at;
  std::optional<double> last_ping_idle_ms;
  std::optional<double> last_ping_loaded_ms;
  bool running = false;
  std::optional<double> running_since;
  std::optional<std::string> phase;  // the agent's words: "starting", "download", "upload", "finishing"
  std::optional<double> asked;
  std::optional<std::string> waiting_for;  // "starting", "settling", "outage", "no-network", "paused"
  std::optional<LiveCheckOutcome> outcome;

  static constexpr auto json_fields() {
    using T = LiveContent;
    return json::fields<T>(
        "struct LiveContent", json::null_if_none("last_ts", &T::last_ts),
        json::null_if_none("last_down_mbps", &T::last_down_mbps), json::null_if_none("last_up_mbps", &T::last_up_mbps),
        json::null_if_none("last_failure", &T::last_failure), json::null_if_none("score", &T::score),
        json::defaulted("samples", &T::samples), json::defaulted("scored", &T::scored),
        json::null_if_none("score_at", &T::score_at), json::null_if_none("last_ping_idle_ms", &T::last_ping_idle_ms),
        json::null_if_none("last_ping_loaded_ms", &T::last_ping_loaded_ms), json::defaulted("running", &T::running),
        json::null_if_none("running_since", &T::running_since), json::null_if_none("phase", &T::phase),
        json::null_if_none("asked", &T::asked), json::null_if_none("waiting_for", &T::waiting_for),
        json::null_if_none("outcome", &T::outcome));
  }
  friend bool operator==(const LiveContent&, const LiveContent&) = default;
};

// The words and flags the status item shows (defaulted; never null).
struct LiveTray {
  bool enrolled = false;
  std::optional<std::string> tenant;
  std::optional<std::string> badge;
  std::optional<std::string> network_words;
  std::optional<std::string> dashboard_url;
  std::optional<std::int64_t> index;
  std::optional<std::string> band;  // the agent's band words: "excellent", "good", "okay", "fair", "poor", …
  std::string verdict;
  std::string verdict_long;
  std::optional<double> outage_since;
  std::optional<double> lookups_failing_since;
  std::optional<probe::dns_check::Finding> lookups_cause;
  std::optional<double> part_unreachable_since;
  std::optional<double> captive_since;
  std::optional<std::string> router_blocked;
  std::optional<std::string> internet_blocked;
  bool router_unprobed = false;
  std::optional<std::string> updated;

  static constexpr auto json_fields() {
    using T = LiveTray;
    return json::fields<T>(
        "struct LiveTray", json::defaulted("enrolled", &T::enrolled), json::null_if_none("tenant", &T::tenant),
        json::null_if_none("badge", &T::badge), json::null_if_none("network_words", &T::network_words),
        json::null_if_none("dashboard_url", &T::dashboard_url), json::null_if_none("index", &T::index),
        json::null_if_none("band", &T::band), json::defaulted("verdict", &T::verdict),
        json::defaulted("verdict_long", &T::verdict_long), json::null_if_none("outage_since", &T::outage_since),
        json::null_if_none("lookups_failing_since", &T::lookups_failing_since),
        json::null_if_none("lookups_cause", &T::lookups_cause)
            .read_with(&detail::object_or_null<probe::dns_check::Finding>),
        json::null_if_none("part_unreachable_since", &T::part_unreachable_since),
        json::null_if_none("captive_since", &T::captive_since),
        json::null_if_none("router_blocked", &T::router_blocked),
        json::null_if_none("internet_blocked", &T::internet_blocked),
        json::defaulted("router_unprobed", &T::router_unprobed), json::null_if_none("updated", &T::updated));
  }
  friend bool operator==(const LiveTray&, const LiveTray&) = default;
};

// The whole snapshot as the panel reads it.
struct LiveFile {
  double t = 0.0;
  std::string agent_version;
  OpenStateWord state;  // any word as written; the agent's words: "ok", "paused", "no-route", "captive", "tunnel-down", …
  std::optional<LiveRoute> route;
  std::optional<LiveVpn> vpn;
  Stats local;
  std::optional<LocalLoss> local_loss;
  std::optional<Stats> edge;
  Stats internet;
  Stats wan;
  std::optional<LiveEdgeLegs> edge_legs;
  std::optional<double> lag;
  std::optional<double> scored_lag;
  std::optional<ScoredFrom> scored_from;
  std::optional<LiveOwnTraffic> own_traffic;
  bool loaded = false;
  std::optional<wire::Link> link;
  bool paused = false;
  LiveContent content;
  LiveTray tray;
  std::optional<live::NoticeSwitches> notices;
  LiveUpload upload;

  static constexpr auto json_fields() {
    using T = LiveFile;
    return json::fields<T>(
        "struct LiveFile", json::defaulted("t", &T::t), json::defaulted("agent_version", &T::agent_version),
        json::defaulted("state", &T::state), json::null_if_none("route", &T::route),
        json::null_if_none("vpn", &T::vpn), json::defaulted("local", &T::local),
        json::null_if_none("local_loss", &T::local_loss), json::null_if_none("edge", &T::edge),
        json::defaulted("internet", &T::internet), json::defaulted("wan", &T::wan),
        json::null_if_none("edge_legs", &T::edge_legs), json::null_if_none("lag", &T::lag),
        json::null_if_none("scored_lag", &T::scored_lag), json::null_if_none("scored_from", &T::scored_from),
        json::null_if_none("own_traffic", &T::own_traffic), json::defaulted("loaded", &T::loaded),
        json::null_if_none("link", &T::link), json::defaulted("paused", &T::paused),
        json::defaulted("content", &T::content), json::defaulted("tray", &T::tray),
        json::null_if_none("notices", &T::notices), json::defaulted("upload", &T::upload));
  }

  // The snapshot in `state_dir`, or none: no file, a link, a named pipe, a file over the cap, or a
  // text `parse` refuses. Reads one file, writes nothing, keeps nothing, logs nothing.
  static std::optional<LiveFile> read(const StateDir& state_dir);
  // The record of one whole text, or why it is refused.
  static json::Result<LiveFile> parse(std::string_view text);
  // The compact form: every field in the order above, an absent optional as null.
  std::string to_json() const;
  friend bool operator==(const LiveFile&, const LiveFile&) = default;
};

// The device's dashboard address from the snapshot's tray, when it lies on the enrolled sink's
// own origin (the upload's `sink`); none when absent or refused, and a refusal is not logged.
std::optional<std::string> dashboard_url(const LiveFile& file);

}  // namespace tolvaran::panel::view
