// The `status` tool: what the agent on this computer reads about the connection now. It reads the
// running agent's live.json once, the history read-only and a one-hour report built in memory,
// and writes nothing.
//
// Sections that speak for "now" (the tray's rows, the situation, the legs, the link, the normal
// download and a running check) come only from a fresh live reading, one written at most 20 s
// before the call; a reading that is older still gives the update line, the recent notices and
// the running agent's version. live.json is read through its record's lenient reading; a member
// that does not read counts as absent for its own section only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/record/wifi.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::mcp::tools {

ToolResult status(const ToolContext& context, const json::Value& arguments);

// ---- reading the live snapshot ----

// The live snapshot as one call sees it: its record when there is one, and whether it is fresh.
struct LiveReading {
  const live::Snapshot* snapshot = nullptr;
  bool fresh = false;

  // Fresh: `t` is there and the age max(now - t, 0) is at most 20 s.
  static LiveReading of(const live::Snapshot* snapshot, double now);
};


// ", since 14:02 (12 min 5 s)" for a time after 0 (the local time and how long ago); empty for
// none.
std::string since_text(const ToolContext& context, std::optional<double> t);

// The next tray row worth showing among `rest` (taken from its front), while `left` allows one
// more: a row holding more than white space and the block characters U+2581 to U+2588 of a
// sparkline, made one line. Nothing once the rows or the allowance run out.
std::optional<std::string> next_tray_line(std::span<const std::string>& rest, std::size_t& left);

// ---- the answer's parts ----

// One leg's figures over the last 30 seconds; with no probe behind them, none.
struct LegAnswer {
  std::string_view leg;
  std::string_view what;
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::optional<double> loss_pct;
  std::optional<double> jitter_ms;
  std::uint64_t probes = 0;

  static constexpr auto json_fields() {
    using T = LegAnswer;
    return json::fields<T>("struct LegAnswer", json::field("leg", &T::leg), json::field("what", &T::what),
                           json::omit_if_none("p50_ms", &T::p50_ms), json::omit_if_none("p95_ms", &T::p95_ms),
                           json::omit_if_none("loss_pct", &T::loss_pct), json::omit_if_none("jitter_ms", &T::jitter_ms),
                           json::field("probes", &T::probes));
  }
  friend bool operator==(const LegAnswer&, const LegAnswer&) = default;
};
LegAnswer leg_answer(std::string_view leg, std::string_view what, const Stats& stats);

// The Wi-Fi or cable link.
struct LinkAnswer {
  wire::LinkKind kind;  // written on one line
  std::optional<std::int32_t> signal_dbm;
  std::optional<wifi::Signal> signal;
  std::optional<std::string_view> band;    // "2.4 GHz", "5 GHz", "6 GHz"
  std::optional<std::uint32_t> channel_width_mhz;
  std::optional<std::uint32_t> send_rate_mbps;
  std::optional<std::uint32_t> receive_rate_mbps;
  std::optional<std::string> standard;

  // The kind's word, made one line.
  static void write_kind(json::Writer& w, const wire::LinkKind& kind);
  static constexpr auto json_fields() {
    using T = LinkAnswer;
    return json::fields<T>("struct LinkAnswer", json::field("kind", &T::kind).write_with(&write_kind),
                           json::omit_if_none("signal_dbm", &T::signal_dbm), json::omit_if_none("signal", &T::signal),
                           json::omit_if_none("band", &T::band),
                           json::omit_if_none("channel_width_mhz", &T::channel_width_mhz),
                           json::omit_if_none("send_rate_mbps", &T::send_rate_mbps),
                           json::omit_if_none("receive_rate_mbps", &T::receive_rate_mbps),
                           json::omit_if_none("standard", &T::standard));
  }
};
LinkAnswer link_answer(const wire::Link& link);
// Weak below the report words' weak limit, fair below their fair limit, else good.
wifi::Signal signal_of(std::int32_t rssi_dbm);
// The Wi-Fi band of a channel's frequency; nothing outside the three bands.
std::optional<std::string_view> band_word(std::uint32_t mhz);

// The apps of the report's hour: the window they were read in, the verdicts, and the apps
// without one.
struct AppAnswered {
  std::string app;
  std::string_view level;
  std::string verdict;
  std::string because;
  std::optional<std::string_view> cause;

  static constexpr auto json_fields() {
    using T = AppAnswered;
    return json::fields<T>("struct AppAnswered", json::field("app", &T::app), json::field("level", &T::level),
                           json::field("verdict", &T::verdict), json::field("because", &T::because),
                           json::omit_if_none("cause", &T::cause));
  }
  friend bool operator==(const AppAnswered&, const AppAnswered&) = default;
};
struct AppNotAnswered {
  std::string app;
  std::string why;

  static constexpr auto json_fields() {
    using T = AppNotAnswered;
    return json::fields<T>("struct AppNotAnswered", json::field("app", &T::app), json::field("why", &T::why));
  }
  friend bool operator==(const AppNotAnswered&, const AppNotAnswered&) = default;
};
struct AppsAnswer {
  std::string reads;
  std::vector<AppAnswered> answered;
  std::vector<AppNotAnswered> not_answered;  // left out when empty

  static constexpr auto json_fields() {
    using T = AppsAnswer;
    return json::fields<T>("struct AppsAnswer", json::field("reads", &T::reads),
                           json::field("answered", &T::answered),
                           json::omit_if_default("not_answered", &T::not_answered));
  }
};
AppsAnswer apps_answer(const reportfile::Report& report, const ToolContext& context);

// The Speed figure now, the checks behind it and the rule that chose them.
struct SpeedSource {
  std::string at;
  double down_mbps = 0.0;
  std::optional<double> up_mbps;

  static constexpr auto json_fields() {
    using T = SpeedSource;
    return json::fields<T>("struct SpeedSource", json::field("at", &T::at), json::field("down_mbps", &T::down_mbps),
                           json::omit_if_none("up_mbps", &T::up_mbps));
  }
  friend bool operator==(const SpeedSource&, const SpeedSource&) = default;
};
struct SpeedAnswer {
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  bool counts_for_the_index = false;
  std::vector<SpeedSource> taken_from;
  std::string rule;
  std::optional<double> usual_down_mbps;
  std::string usual;

  static constexpr auto json_fields() {
    using T = SpeedAnswer;
    return json::fields<T>("struct SpeedAnswer", json::omit_if_none("down_mbps", &T::down_mbps),
                           json::omit_if_none("up_mbps", &T::up_mbps),
                           json::field("counts_for_the_index", &T::counts_for_the_index),
                           json::field("taken_from", &T::taken_from), json::field("rule", &T::rule),
                           json::omit_if_none("usual_down_mbps", &T::usual_down_mbps), json::field("usual", &T::usual));
  }
};
// Needs the store and the current network; nothing when either is missing or a read fails.
std::optional<SpeedAnswer> speed_answer(store::Store* history, const std::optional<std::string>& fingerprint,
                                        const LiveReading& live, const ToolContext& context);

// The newest speed check of the last seven days, and whether one runs now.
struct LastCheckAnswer {
  std::string at;
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  std::optional<std::string> failed;
  std::optional<double> idle_latency_ms;
  std::optional<double> loaded_latency_ms;
  bool through_vpn = false;  // written only when true
  std::optional<double> normal_down_mbps;
  std::optional<std::string> running_now;

  static constexpr auto json_fields() {
    using T = LastCheckAnswer;
    return json::fields<T>("struct LastCheckAnswer", json::field("at", &T::at),
                           json::omit_if_none("down_mbps", &T::down_mbps), json::omit_if_none("up_mbps", &T::up_mbps),
                           json::omit_if_none("failed", &T::failed),
                           json::omit_if_none("idle_latency_ms", &T::idle_latency_ms),
                           json::omit_if_none("loaded_latency_ms", &T::loaded_latency_ms),
                           json::omit_if_default("through_vpn", &T::through_vpn),
                           json::omit_if_none("normal_down_mbps", &T::normal_down_mbps),
                           json::omit_if_none("running_now", &T::running_now));
  }
};
std::optional<LastCheckAnswer> last_check_answer(store::Store* history, const LiveReading& live,
                                                 const ToolContext& context);

// Whether and where this computer reports: from a fresh reading, else from the history.
std::string service_sentence(store::Store* history, const LiveReading& live, const ToolContext& context);

// The versions the answer names: the running agent's (from the live reading) and this program's.
struct VersionsAnswer {
  std::optional<std::string> running_agent;
  std::string_view this_program;

  static constexpr auto json_fields() {
    using T = VersionsAnswer;
    return json::fields<T>("struct VersionsAnswer", json::omit_if_none("running_agent", &T::running_agent),
                           json::field("this_program", &T::this_program));
  }
};

// The whole answer, its members in this order; empty lists and absent sections are left out.
struct StatusAnswer {
  std::string as_of;
  std::string reading;
  std::string headline;
  std::optional<std::int64_t> index;
  score::Band band = score::Band::unknown;
  std::vector<reportfile::Pillar> pillars;
  std::vector<std::string> tray;
  std::vector<std::string> now;
  std::vector<LegAnswer> legs_last_30s;
  std::optional<NetworkAnswer> network;
  std::optional<LinkAnswer> link;
  AppsAnswer apps_last_hour;
  std::optional<SpeedAnswer> speed;
  std::optional<LastCheckAnswer> last_speed_check;
  std::vector<std::string> recent_notices;
  std::string service;
  VersionsAnswer versions;
  std::vector<std::string> notes;

  static constexpr auto json_fields() {
    using T = StatusAnswer;
    return json::fields<T>(
        "struct StatusAnswer", json::field("as_of", &T::as_of), json::field("reading", &T::reading),
        json::field("headline", &T::headline), json::omit_if_none("index", &T::index), json::field("band", &T::band),
        json::field("pillars", &T::pillars), json::omit_if_default("tray", &T::tray),
        json::omit_if_default("now", &T::now), json::omit_if_default("legs_last_30s", &T::legs_last_30s),
        json::omit_if_none("network", &T::network), json::omit_if_none("link", &T::link),
        json::field("apps_last_hour", &T::apps_last_hour), json::omit_if_none("speed", &T::speed),
        json::omit_if_none("last_speed_check", &T::last_speed_check),
        json::omit_if_default("recent_notices", &T::recent_notices), json::field("service", &T::service),
        json::field("versions", &T::versions), json::omit_if_default("notes", &T::notes));
  }
};

// A check failure's words without their leading "last check " ("timed out"); nothing for a
// failure the words do not know.
std::optional<std::string> failed_words(std::string_view failure);

}  // namespace tolvaran::mcp::tools
