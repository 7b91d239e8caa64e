// The view object the panel's page draws from: the whole picture of the connection for one range
// at one moment. The `panel_view` command hands it to the page in its compact form and
// `--print-view` prints its pretty form; both are the one ordered writer's two modes
// (`json::to_string(view, pretty)`). Every top-level key is always written, an absent value as
// null; the records inside say which of their keys are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/record/wifi.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/recent.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/model/state_word.hpp"
#include "tolvaran/panel/view/events.hpp"
#include "tolvaran/panel/view/text.hpp"

namespace tolvaran::panel::view {

// The span of history the page shows, written as its name.
enum class Range : std::uint8_t { five_minutes, half_hour, hour, day };
inline constexpr json::Words<Range, 4> range_words{{"5m", "30m", "1h", "24h"}};
constexpr const auto& json_words(Range) { return range_words; }

// What a stop of the path is.
enum class StopKind : std::uint8_t { machine, phone, router, vpn, edge, internet };
inline constexpr json::Words<StopKind, 6> stop_kind_words{{"machine", "phone", "router", "vpn", "edge", "internet"},
                                                          "a string"};
constexpr const auto& json_words(StopKind) { return stop_kind_words; }

// How this computer reaches the internet, as the page names it.
enum class Connection : std::uint8_t { none, vpn, tether, wifi, wired };
inline constexpr json::Words<Connection, 5> connection_words{{"none", "vpn", "tether", "wifi", "wired"}, "a string"};
constexpr const auto& json_words(Connection) { return connection_words; }

using Signal = wifi::Signal;

// Where the speed check stands: idle, running, the word of what it waits for, or the finished
// check's result word. A waiting or result word the panel does not know is passed on as it is.
enum class CheckStage : std::uint8_t {
  idle,
  running,
  paused,
  outage,
  no_network,
  starting,
  settling,
  ok,
  failed,
  discarded,
  metered,
  disabled,
};
inline constexpr json::Words<CheckStage, 12> check_stage_words{
    {"idle", "running", "paused", "outage", "no-network", "starting", "settling", "ok", "failed", "discarded",
     "metered", "disabled"},
    "a string"};
constexpr const auto& json_words(CheckStage) { return check_stage_words; }
using OpenCheckStage = json::OpenWord<CheckStage>;
// The running check's phase; a phase of a newer agent is passed on as it is.
using OpenCheckPhase = json::OpenWord<live::CheckPhase>;
// The tray's band; a band word of a newer agent is passed on as it is.
using OpenBand = json::OpenWord<score::Band>;

// One stop of the path: this computer, the router, the provider, the internet, a VPN.
struct RouteStop {
  StopKind kind = StopKind::machine;
  std::string name;
  std::string detail;
  bool known = false;

  static constexpr auto json_fields() {
    using T = RouteStop;
    return json::fields<T>("struct RouteStop", json::field("kind", &T::kind), json::field("name", &T::name),
                           json::field("detail", &T::detail), json::field("known", &T::known));
  }
  friend bool operator==(const RouteStop&, const RouteStop&) = default;
};

// One leg between two stops, with its figures and colour; `title` is left out when absent.
struct Hop {
  std::string label;
  std::optional<double> ms;
  std::optional<double> loss;
  Shade band = Shade::none;
  bool down = false;
  std::optional<std::string> series;
  std::optional<std::string> title;

  static constexpr auto json_fields() {
    using T = Hop;
    return json::fields<T>("struct Hop", json::field("label", &T::label), json::null_if_none("ms", &T::ms),
                           json::null_if_none("loss", &T::loss), json::field("band", &T::band),
                           json::field("down", &T::down), json::null_if_none("series", &T::series),
                           json::omit_if_none("title", &T::title));
  }
  friend bool operator==(const Hop&, const Hop&) = default;
};

// The internet leg's figures of the last 30 seconds, for the live ranges.
struct NowLatency {
  std::optional<double> p50;
  std::optional<double> p95;
  std::optional<double> jitter;

  static constexpr auto json_fields() {
    using T = NowLatency;
    return json::fields<T>("struct NowLatency", json::null_if_none("p50", &T::p50),
                           json::null_if_none("p95", &T::p95), json::null_if_none("jitter", &T::jitter));
  }
  friend bool operator==(const NowLatency&, const NowLatency&) = default;
};

// The Wi-Fi link's facts.
struct ViewLink {
  std::optional<std::string> band;
  std::optional<std::uint32_t> channel;
  std::optional<std::uint32_t> width_mhz;
  std::optional<std::int32_t> rssi_dbm;
  std::optional<Signal> signal;
  std::optional<std::uint32_t> tx_rate_mbps;
  std::optional<std::string> generation;

  static constexpr auto json_fields() {
    using T = ViewLink;
    return json::fields<T>("struct ViewLink", json::null_if_none("band", &T::band),
                           json::null_if_none("channel", &T::channel), json::null_if_none("width_mhz", &T::width_mhz),
                           json::null_if_none("rssi_dbm", &T::rssi_dbm), json::null_if_none("signal", &T::signal),
                           json::null_if_none("tx_rate_mbps", &T::tx_rate_mbps),
                           json::null_if_none("generation", &T::generation));
  }
  friend bool operator==(const ViewLink&, const ViewLink&) = default;
};

// The flag after a move to the slower Wi-Fi band.
struct BandFlag {
  std::string since;
  std::string title;

  static constexpr auto json_fields() {
    using T = BandFlag;
    return json::fields<T>("struct BandFlag", json::field("since", &T::since), json::field("title", &T::title));
  }
  friend bool operator==(const BandFlag&, const BandFlag&) = default;
};

// This computer's own traffic when it fills much of the line.
struct OwnView {
  std::optional<std::string> down;
  std::optional<std::string> up;
  std::optional<std::string> most;
  std::string tip;
  std::optional<double> share;

  static constexpr auto json_fields() {
    using T = OwnView;
    return json::fields<T>("struct OwnView", json::null_if_none("down", &T::down), json::null_if_none("up", &T::up),
                           json::null_if_none("most", &T::most), json::field("tip", &T::tip),
                           json::null_if_none("share", &T::share));
  }
  friend bool operator==(const OwnView&, const OwnView&) = default;
};

// Where the speed check stands.
struct CheckView {
  OpenCheckStage stage = CheckStage::idle;
  std::optional<double> since;
  std::optional<double> asked;
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  std::optional<double> ping_idle_ms;
  std::optional<double> ping_loaded_ms;
  std::optional<OpenCheckPhase> phase;

  static constexpr auto json_fields() {
    using T = CheckView;
    return json::fields<T>("struct CheckView", json::field("stage", &T::stage), json::null_if_none("since", &T::since),
                           json::null_if_none("asked", &T::asked), json::null_if_none("down_mbps", &T::down_mbps),
                           json::null_if_none("up_mbps", &T::up_mbps),
                           json::null_if_none("ping_idle_ms", &T::ping_idle_ms),
                           json::null_if_none("ping_loaded_ms", &T::ping_loaded_ms),
                           json::null_if_none("phase", &T::phase));
  }
  friend bool operator==(const CheckView&, const CheckView&) = default;
};

struct PanelView {
  std::string platform;
  Range history_range = Range::half_hour;
  std::string history_label;
  std::uint32_t bucket_seconds = 0;
  bool update_required = false;
  std::string brand;
  std::string agent_version;
  std::optional<double> at;
  std::optional<double> age_s;
  std::int32_t tz_offset_s = 0;
  std::optional<std::int64_t> index;
  std::optional<OpenBand> band;
  std::optional<std::string> index_absent;
  std::string headline;
  std::optional<double> round_trip_ms;
  OpenStateWord state;  // "starting" before the agent's first word
  bool paused = false;
  bool stale = false;
  std::vector<RouteStop> route;
  std::vector<Hop> hops;
  std::vector<Pillar> pillars;
  std::vector<RecentPoint> chart;
  double chart_from = 0.0;
  double chart_to = 0.0;
  bool chart_live = false;
  std::vector<std::string> chart_legend;
  std::optional<NowLatency> now_latency;
  std::vector<RecentPoint> spark;
  std::vector<ViewEvent> spark_marks;
  std::vector<ViewEvent> events;
  std::optional<std::string> dashboard_url;
  bool enrolled = false;
  std::optional<std::string> provider;
  std::optional<std::string> network;
  std::optional<Connection> network_kind;  // none on another kind of link
  std::optional<std::string> enrolment;
  std::vector<std::string> notes;
  std::optional<ViewLink> link;
  std::optional<BandFlag> band_flag;
  std::optional<std::string> path_note;
  std::vector<std::string> path_note_tip;
  std::optional<OwnView> own;
  CheckView check;
  std::optional<live::NoticeSwitches> notices;

  static constexpr auto json_fields() {
    using T = PanelView;
    return json::fields<T>(
        "struct PanelView", json::field("platform", &T::platform), json::field("history_range", &T::history_range),
        json::field("history_label", &T::history_label), json::field("bucket_seconds", &T::bucket_seconds),
        json::field("update_required", &T::update_required), json::field("brand", &T::brand),
        json::field("agent_version", &T::agent_version), json::null_if_none("at", &T::at),
        json::null_if_none("age_s", &T::age_s), json::field("tz_offset_s", &T::tz_offset_s),
        json::null_if_none("index", &T::index), json::null_if_none("band", &T::band),
        json::null_if_none("index_absent", &T::index_absent), json::field("headline", &T::headline),
        json::null_if_none("round_trip_ms", &T::round_trip_ms), json::field("state", &T::state),
        json::field("paused", &T::paused), json::field("stale", &T::stale), json::field("route", &T::route),
        json::field("hops", &T::hops), json::field("pillars", &T::pillars), json::field("chart", &T::chart),
        json::field("chart_from", &T::chart_from), json::field("chart_to", &T::chart_to),
        json::field("chart_live", &T::chart_live), json::field("chart_legend", &T::chart_legend),
        json::null_if_none("now_latency", &T::now_latency), json::field("spark", &T::spark),
        json::field("spark_marks", &T::spark_marks), json::field("events", &T::events),
        json::null_if_none("dashboard_url", &T::dashboard_url), json::field("enrolled", &T::enrolled),
        json::null_if_none("provider", &T::provider), json::null_if_none("network", &T::network),
        json::null_if_none("network_kind", &T::network_kind), json::null_if_none("enrolment", &T::enrolment),
        json::field("notes", &T::notes), json::null_if_none("link", &T::link),
        json::null_if_none("band_flag", &T::band_flag), json::null_if_none("path_note", &T::path_note),
        json::field("path_note_tip", &T::path_note_tip), json::null_if_none("own", &T::own),
        json::field("check", &T::check), json::null_if_none("notices", &T::notices));
  }
  friend bool operator==(const PanelView&, const PanelView&) = default;
};

}  // namespace tolvaran::panel::view
