// The live snapshot `live.json`: the running agent's current reading, rewritten at the end of
// every two-second pass and removed when the daemon stops. Every other surface that wants "now"
// (the panel, the `live` and `doctor` commands, the reports, the assistant, the updater) reads
// this file instead of talking to the daemon, so its bytes are fixed: one compact object, the 37
// members in the order of `LiveFile::json_fields`, each member's absence written as null or left
// out as its field list says, a figure that is not finite written as null (also inside arrays).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/probe/reach.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/model/bench.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/live_version.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/model/series.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::live {

// The most notice titles the file carries, newest first.
inline constexpr std::size_t notifications_kept = 5;

// "sink unreachable since HH:MM UTC (N failed uploads)", with the hour and minute (UTC) of
// `failing_since` (Unix seconds). Never fails: a time before 1970 still gives a time of day.
std::string unreachable_since_text(std::int64_t failing_since, std::uint32_t failures);

// Two figures as one array of two, each a number or null: [received, sent].
struct RatePair {
  std::optional<double> rx;
  std::optional<double> tx;

  void write_json(json::Writer& w) const;
  static json::Result<RatePair> from_json(const json::Value& v);
  friend bool operator==(const RatePair&, const RatePair&) = default;
};

struct LiveRoute {
  std::string iface;
  platform::IfaceKind kind = platform::IfaceKind::other;
  std::optional<std::string> gateway;
  std::optional<std::string> fingerprint;
  std::optional<wire::NetworkKind> network_kind;  // null without a network record

  static constexpr auto json_fields() {
    using T = LiveRoute;
    return json::fields<T>("struct LiveRoute", json::field("iface", &T::iface), json::field("kind", &T::kind),
                           json::null_if_none("gateway", &T::gateway),
                           json::null_if_none("fingerprint", &T::fingerprint),
                           json::null_if_none("network_kind", &T::network_kind)).drops_bad_members_on_request();
  }
  friend bool operator==(const LiveRoute&, const LiveRoute&) = default;
};

// The VPN sighting in wire form, with the exit the daemon knows of.
struct LiveVpn {
  wire::Vpn sighting;
  std::optional<std::string> country;
  std::optional<std::string> exit;

  static constexpr auto json_fields() {
    using T = LiveVpn;
    return json::fields<T>("struct LiveVpn", json::flatten(&T::sighting), json::null_if_none("country", &T::country),
                           json::null_if_none("exit", &T::exit)).drops_bad_members_on_request();
  }
  friend bool operator==(const LiveVpn&, const LiveVpn&) = default;
};

// The internet leg split at the provider's edge; also read from an array [isp, beyond].
struct LiveEdgeLegs {
  Stats isp;     // edge less local: the provider's own network
  Stats beyond;  // internet less edge

  static constexpr auto json_fields() {
    using T = LiveEdgeLegs;
    return json::fields<T>("struct LiveEdgeLegs", json::field("isp", &T::isp), json::field("beyond", &T::beyond))
        .or_array();
  }
  friend bool operator==(const LiveEdgeLegs&, const LiveEdgeLegs&) = default;
};

// The window the index is scored from: 60 (the last minute's statistics) or 30 seconds.
struct ScoredFrom {
  double window_s = 30.0;
  Stats internet;

  static constexpr auto json_fields() {
    using T = ScoredFrom;
    return json::fields<T>("struct ScoredFrom", json::field("window_s", &T::window_s),
                           json::field("internet", &T::internet));
  }
  friend bool operator==(const ScoredFrom&, const ScoredFrom&) = default;
};

// One internet instrument of the bench with its figures of the last 300 s.
struct LiveInstrument {
  std::string key;
  bench::Kind kind;
  std::string target;
  bool active = false;
  bool quarantined = false;
  std::optional<double> p50;
  std::optional<double> p95;
  std::optional<double> jitter;
  std::optional<double> loss;
  std::uint64_t count = 0;

  static LiveInstrument of(const bench::InstrumentView& view);
  static constexpr auto json_fields() {
    using T = LiveInstrument;
    return json::fields<T>("struct LiveInstrument", json::field("key", &T::key), json::field("kind", &T::kind),
                           json::field("target", &T::target), json::field("active", &T::active),
                           json::field("quarantined", &T::quarantined), json::null_if_none("p50", &T::p50),
                           json::null_if_none("p95", &T::p95), json::null_if_none("jitter", &T::jitter),
                           json::null_if_none("loss", &T::loss), json::field("count", &T::count));
  }
  friend bool operator==(const LiveInstrument&, const LiveInstrument&) = default;
};

// A probe whose sends the machine refuses. The agent writes every member; a reader that takes
// another writer's list keeps a member that is not there as none.
struct LiveBlocked {
  std::optional<std::string> key;
  std::optional<std::string> target;
  std::optional<std::string> reason;
  std::optional<double> since;

  static constexpr auto json_fields() {
    using T = LiveBlocked;
    return json::fields<T>("struct LiveBlocked", json::field("key", &T::key), json::field("target", &T::target),
                           json::field("reason", &T::reason), json::field("since", &T::since))
        .drops_bad_members_on_request();
  }
  friend bool operator==(const LiveBlocked&, const LiveBlocked&) = default;
};

// The last reach (captive portal) check.
struct LiveReach {
  probe::reach::Verdict verdict = probe::reach::Verdict::unresolved;
  bool captive = false;
  std::int64_t checked_ts = 0;

  static constexpr auto json_fields() {
    using T = LiveReach;
    return json::fields<T>("struct LiveReach", json::field("verdict", &T::verdict),
                           json::field("captive", &T::captive), json::field("checked_ts", &T::checked_ts));
  }
  friend bool operator==(const LiveReach&, const LiveReach&) = default;
};

// This computer's own traffic beside the line.
struct LiveOwnTraffic {
  double window_s = 12.0;
  double down_mbps = 0.0;
  double up_mbps = 0.0;
  std::optional<double> line_down_mbps;
  std::optional<double> line_up_mbps;
  std::optional<double> line_at;
  std::optional<double> down_share;
  std::optional<double> up_share;
  bool down_busy = false;
  bool up_busy = false;
  score::OwnLevel level = score::OwnLevel::quiet;
  std::optional<double> most_since;

  static constexpr auto json_fields() {
    using T = LiveOwnTraffic;
    return json::fields<T>(
        "struct LiveOwnTraffic", json::field("window_s", &T::window_s), json::field("down_mbps", &T::down_mbps),
        json::field("up_mbps", &T::up_mbps), json::omit_if_none("line_down_mbps", &T::line_down_mbps),
        json::omit_if_none("line_up_mbps", &T::line_up_mbps), json::omit_if_none("line_at", &T::line_at),
        json::omit_if_none("down_share", &T::down_share), json::omit_if_none("up_share", &T::up_share),
        json::field("down_busy", &T::down_busy), json::field("up_busy", &T::up_busy),
        json::field("level", &T::level), json::omit_if_none("most_since", &T::most_since))
        .drops_bad_members_on_request();
  }
  friend bool operator==(const LiveOwnTraffic&, const LiveOwnTraffic&) = default;
};

// How an asked-for speed check ended.
enum class CheckResult : std::uint8_t { ok, failed, discarded, metered, paused, disabled };
inline constexpr json::Words<CheckResult, 6> check_result_words{
    {"ok", "failed", "discarded", "metered", "paused", "disabled"}};
constexpr const auto& json_words(CheckResult) { return check_result_words; }

// The phase of a running speed check.
enum class CheckPhase : std::uint8_t { starting, download, upload, finishing };
inline constexpr json::Words<CheckPhase, 4> check_phase_words{{"starting", "download", "upload", "finishing"}};
constexpr const auto& json_words(CheckPhase) { return check_phase_words; }

// Why an asked-for speed check has not started.
enum class CheckWait : std::uint8_t { paused, outage, no_network, starting, settling };
inline constexpr json::Words<CheckWait, 5> check_wait_words{{"paused", "outage", "no-network", "starting", "settling"}};
constexpr const auto& json_words(CheckWait) { return check_wait_words; }

// The outcome of the last asked-for speed check.
struct LiveCheckOutcome {
  double asked = 0.0;
  double at = 0.0;
  json::OpenWord<CheckResult> result;  // a reader keeps a word it does not know

  static constexpr auto json_fields() {
    using T = LiveCheckOutcome;
    return json::fields<T>("struct LiveCheckOutcome", json::field("asked", &T::asked), json::field("at", &T::at),
                           json::field("result", &T::result)).drops_bad_members_on_request();
  }
  friend bool operator==(const LiveCheckOutcome&, const LiveCheckOutcome&) = default;
};

// The speed check's state and the speed score of the current network.
struct LiveContent {
  std::optional<std::int64_t> last_ts;
  std::optional<double> last_down_mbps;
  std::optional<double> last_up_mbps;
  std::optional<std::string> last_failure;
  std::optional<double> score;
  std::uint64_t samples = 0;
  bool scored = false;
  std::optional<double> score_at;
  std::optional<double> baseline_down_mbps;
  std::optional<double> last_ping_idle_ms;
  std::optional<double> last_ping_loaded_ms;
  bool running = false;
  std::optional<double> waiting_since;
  std::optional<double> boost_at;
  std::optional<double> running_since;
  std::optional<json::OpenWord<CheckPhase>> phase;  // a reader keeps a word it does not know
  std::optional<double> asked;
  std::optional<json::OpenWord<CheckWait>> waiting_for;  // likewise
  std::optional<LiveCheckOutcome> outcome;

  static constexpr auto json_fields() {
    using T = LiveContent;
    return json::fields<T>(
        "struct LiveContent", json::null_if_none("last_ts", &T::last_ts),
        json::null_if_none("last_down_mbps", &T::last_down_mbps), json::null_if_none("last_up_mbps", &T::last_up_mbps),
        json::omit_if_none("last_failure", &T::last_failure), json::omit_if_none("score", &T::score),
        json::field("samples", &T::samples), json::field("scored", &T::scored),
        json::omit_if_none("score_at", &T::score_at), json::omit_if_none("baseline_down_mbps", &T::baseline_down_mbps),
        json::omit_if_none("last_ping_idle_ms", &T::last_ping_idle_ms),
        json::omit_if_none("last_ping_loaded_ms", &T::last_ping_loaded_ms), json::field("running", &T::running),
        json::null_if_none("waiting_since", &T::waiting_since), json::null_if_none("boost_at", &T::boost_at),
        json::omit_if_none("running_since", &T::running_since), json::omit_if_none("phase", &T::phase),
        json::omit_if_none("asked", &T::asked), json::omit_if_none("waiting_for", &T::waiting_for),
        json::omit_if_none("outcome", &T::outcome)).drops_bad_members_on_request();
  }
  friend bool operator==(const LiveContent&, const LiveContent&) = default;
};

// What the status item shows, as the same pass published it.
struct LiveTray {
  bool enrolled = false;
  std::optional<std::string> device_id;
  std::optional<std::string> tenant;
  std::optional<std::string> badge;
  std::optional<std::string> network_words;
  std::optional<std::string> dashboard_url;
  std::optional<std::int64_t> index;
  std::optional<score::Band> band;
  std::string verdict;
  std::string verdict_long;
  std::string tooltip;
  bool paused = false;
  std::optional<std::string> sink_unreachable;
  std::optional<double> outage_since;
  std::optional<double> lookups_failing_since;
  std::optional<probe::dns_check::Finding> lookups_cause;
  std::optional<double> part_unreachable_since;
  std::optional<double> captive_since;
  std::vector<std::string> lines;
  std::optional<std::string> router_blocked;
  std::optional<std::string> internet_blocked;
  bool router_unprobed = false;
  std::optional<std::string> updated;

  static constexpr auto json_fields() {
    using T = LiveTray;
    return json::fields<T>(
        "struct LiveTray", json::field("enrolled", &T::enrolled), json::null_if_none("device_id", &T::device_id),
        json::null_if_none("tenant", &T::tenant), json::omit_if_none("badge", &T::badge),
        json::omit_if_none("network_words", &T::network_words), json::null_if_none("dashboard_url", &T::dashboard_url),
        json::null_if_none("index", &T::index), json::null_if_none("band", &T::band),
        json::field("verdict", &T::verdict), json::field("verdict_long", &T::verdict_long),
        json::field("tooltip", &T::tooltip), json::field("paused", &T::paused),
        json::null_if_none("sink_unreachable", &T::sink_unreachable),
        json::null_if_none("outage_since", &T::outage_since),
        json::omit_if_none("lookups_failing_since", &T::lookups_failing_since),
        json::omit_if_none("lookups_cause", &T::lookups_cause),
        json::omit_if_none("part_unreachable_since", &T::part_unreachable_since),
        json::omit_if_none("captive_since", &T::captive_since), json::field("lines", &T::lines),
        json::omit_if_none("router_blocked", &T::router_blocked),
        json::omit_if_none("internet_blocked", &T::internet_blocked),
        json::omit_if_default("router_unprobed", &T::router_unprobed), json::omit_if_none("updated", &T::updated))
        .drops_bad_members_on_request();
  }
  friend bool operator==(const LiveTray&, const LiveTray&) = default;
};

// Which kinds of desktop notice are switched on.
struct NoticeSwitches {
  bool outages = true;
  bool wifi = true;
  bool quality = true;

  static constexpr auto json_fields() {
    using T = NoticeSwitches;
    return json::fields<T>("struct NoticeSwitches", json::field("outages", &T::outages),
                           json::field("wifi", &T::wifi), json::field("quality", &T::quality));
  }
  // The compact form, as meta `notices` holds it.
  static std::string write(const NoticeSwitches& switches) { return json::to_string(switches); }
  friend bool operator==(const NoticeSwitches&, const NoticeSwitches&) = default;
};

// Enrolment and upload state.
struct LiveUpload {
  bool enrolled = false;
  std::optional<std::string> device_id;
  std::optional<std::string> sink;
  std::int64_t queue_len = 0;
  std::optional<std::int64_t> last_upload_ts;
  std::optional<std::string> last_error;
  bool revoked = false;
  bool too_old = false;
  std::uint32_t failures = 0;
  std::optional<std::int64_t> failing_since;
  std::optional<std::string> unreachable;  // from the fourth failure in a row on
  std::uint64_t dropped_lines = 0;
  std::optional<leave::Removal> removed;  // only while not enrolled

  static constexpr auto json_fields() {
    using T = LiveUpload;
    return json::fields<T>(
        "struct LiveUpload", json::field("enrolled", &T::enrolled), json::null_if_none("device_id", &T::device_id),
        json::null_if_none("sink", &T::sink), json::field("queue_len", &T::queue_len),
        json::null_if_none("last_upload_ts", &T::last_upload_ts), json::null_if_none("last_error", &T::last_error),
        json::field("revoked", &T::revoked), json::field("too_old", &T::too_old),
        json::field("failures", &T::failures), json::null_if_none("failing_since", &T::failing_since),
        json::null_if_none("unreachable", &T::unreachable), json::field("dropped_lines", &T::dropped_lines),
        json::omit_if_none("removed", &T::removed)).drops_bad_members_on_request();
  }
  friend bool operator==(const LiveUpload&, const LiveUpload&) = default;
};

// The whole document.
struct LiveFile {
  double t = 0.0;
  live_version::Version version;  // `agent_version`, the member a program without the core reads
  std::string spec_version;
  OpenStateWord state;  // the daemon's own words; a reader keeps any other word as it is
  std::optional<LiveRoute> route;
  std::optional<LiveVpn> vpn;
  Stats local;
  std::optional<score::LocalLoss> local_loss;
  std::optional<Stats> edge;
  Stats internet;
  Stats wan;
  std::optional<LiveEdgeLegs> edge_legs;
  std::optional<double> lag;
  std::optional<double> scored_lag;
  std::optional<ScoredFrom> scored_from;
  score::LagBand lag_band;
  std::optional<double> lag_icmp;
  std::optional<double> responsiveness;
  score::Pressure pressure;
  std::optional<double> inflation;
  std::vector<LiveInstrument> instruments;
  std::map<std::string, Stats> observed;
  std::vector<LiveBlocked> blocked;
  std::optional<LiveReach> reach;
  RatePair rates;
  RatePair packet_rates;
  std::optional<LiveOwnTraffic> own_traffic;
  bool loaded = false;
  wire::Link link = wire::Link::of_kind(platform::IfaceKind::other);  // null reads as this: no link
  bool paused = false;
  std::optional<update::UpdateNotice> update;
  LiveContent content;
  std::uint64_t probe_config_version = 0;
  LiveTray tray;
  std::vector<std::string> notifications;
  std::optional<NoticeSwitches> notices;  // always written by the agent; null reads as none
  LiveUpload upload;

  // A document with the build's versions and every other member at its start value.
  static LiveFile start(double t);

  static constexpr auto json_fields() {
    using T = LiveFile;
    return json::fields<T>(
        "struct LiveFile", json::field("t", &T::t), json::flatten(&T::version),
        json::field("spec_version", &T::spec_version), json::field("state", &T::state),
        json::null_if_none("route", &T::route), json::null_if_none("vpn", &T::vpn), json::field("local", &T::local),
        json::omit_if_none("local_loss", &T::local_loss), json::null_if_none("edge", &T::edge),
        json::field("internet", &T::internet), json::field("wan", &T::wan),
        json::null_if_none("edge_legs", &T::edge_legs), json::null_if_none("lag", &T::lag),
        json::omit_if_none("scored_lag", &T::scored_lag), json::omit_if_none("scored_from", &T::scored_from),
        json::field("lag_band", &T::lag_band), json::null_if_none("lag_icmp", &T::lag_icmp),
        json::null_if_none("responsiveness", &T::responsiveness), json::field("pressure", &T::pressure),
        json::null_if_none("inflation", &T::inflation), json::field("instruments", &T::instruments),
        json::omit_if_default("observed", &T::observed), json::field("blocked", &T::blocked),
        json::omit_if_none("reach", &T::reach), json::field("rates", &T::rates),
        json::field("packet_rates", &T::packet_rates), json::omit_if_none("own_traffic", &T::own_traffic),
        json::field("loaded", &T::loaded), json::field("link", &T::link).null_as_default(), json::field("paused", &T::paused),
        json::null_if_none("update", &T::update), json::field("content", &T::content),
        json::field("probe_config_version", &T::probe_config_version), json::field("tray", &T::tray),
        json::field("notifications", &T::notifications), json::field("notices", &T::notices),
        json::field("upload", &T::upload)).drops_bad_members_on_request();
  }

  // The compact document.
  std::string to_json() const;
  // The strict reader: one object; absent optional members and null where allowed accepted.
  static json::Result<LiveFile> read(std::string_view text);
  static json::Result<LiveFile> from_json(const json::Value& v);
  friend bool operator==(const LiveFile&, const LiveFile&) = default;
};

// The newest `notifications_kept` titles of `titles` (oldest first), newest first.
std::vector<std::string> newest_titles(const std::vector<std::string>& titles);

// Writes `file` to `live.json` in `state_dir` through the atomic write, flushed, replacing the
// previous file. False when it was not written; the caller drops that silently and tries again
// at the next pass.
bool write(const StateDir& state_dir, const LiveFile& file);

// ---- the one reader ----
//
// Every program that wants the running agent's reading (`status`, `live`, `doctor`, the report,
// the support report, the assistant, the panel) takes `live.json` through `read_text` or
// `read_value`, so a file that one of them refuses, every one refuses: it is opened without
// following a link and without blocking, must be a regular file, and is read up to the cap of
// `StateDir::live`; one larger than that, or one that grows past it while read, is refused whole.

// Why there is no snapshot to take.
enum class Unread : std::uint8_t {
  missing,      // nothing at the path
  unreadable,   // a link, no permission to open it, a read error
  not_regular,  // a folder, a named pipe, a device
  too_large,    // more than the cap
  not_json,     // bytes that are not one JSON document (only `read_value` gives this)
};
inline constexpr json::Words<Unread, 5> unread_words{
    {"missing", "unreadable", "not_regular", "too_large", "not_json"}};
constexpr const auto& json_words(Unread) { return unread_words; }

// The snapshot as the commands, the reports, the support report and the assistant take it: a
// file written by this agent, an older one or a newer one. Any JSON document reads; each member
// of the record and of its sections (route, VPN, own traffic, content and its outcome, tray,
// upload, each blocked probe) is taken on its own, and one that is absent, null where it is no
// optional, of the wrong type, or a word outside its table keeps its start value while the rest
// still read. A strict part (a `Stats`, the link, the edge legs, the update notice, the lookup
// finding, the removal, the scored window, the local loss, the notice switches) reads whole or
// is dropped whole. An item of a list that does not read stands as an empty item in its place.
// A document that is no object reads as the start record with nothing in it.
class Snapshot {
 public:
  LiveFile file;

  static Snapshot read(const json::Value& v);

  // Whether the member stood in the file and read (a null counts as absent), so a reader can
  // tell `"t": 0` from no `t`: `has(&LiveFile::t)`, `has(&LiveFile::upload, &LiveUpload::failures)`.
  template <class M>
  bool has(M LiveFile::*member) const {
    return has_path(json::key_of<LiveFile>(member));
  }
  template <class M, class S, class N>
  bool has(M LiveFile::*member, N S::*inner) const {
    return has_path(std::string(json::key_of<LiveFile>(member)) + "/" + std::string(json::key_of<S>(inner)));
  }
  template <class M, class S, class N, class U, class O>
  bool has(M LiveFile::*member, N S::*inner, O U::*innermost) const {
    return has_path(std::string(json::key_of<LiveFile>(member)) + "/" + std::string(json::key_of<S>(inner)) + "/" +
                    std::string(json::key_of<U>(innermost)));
  }

 private:
  bool has_path(std::string_view path) const;
  std::vector<std::string> read_keys_;  // sorted
};

// The whole text of the snapshot in `state`.
std::expected<std::string, Unread> read_text(const StateDir& state);
// The snapshot as `Snapshot` takes it; `not_json` when the text is not one JSON document.
std::expected<Snapshot, Unread> read_snapshot(const StateDir& state);
// The snapshot parsed as one JSON document; its members are the reader's to judge.
std::expected<json::Value, Unread> read_value(const StateDir& state);
// Whether anything stands at the snapshot's path: a running agent's file, or one that is there
// but refused; a link only when its target exists. The daemon removes the file when it stops; a
// killed agent leaves it behind, so "running" also asks for the lock (running.hpp).
bool present(const StateDir& state);

}  // namespace tolvaran::live
