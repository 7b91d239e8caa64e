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
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/mcp/server.hpp"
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


// The string at `path` whose text is not blank, untrimmed; nothing otherwise.
std::optional<std::string> text_at(const json::Value& value, std::initializer_list<std::string_view> path);
// ", since 14:02 (12 min 5 s)" for a time after 0 (the local time and how long ago); empty for
// none.
std::string since_text(const ToolContext& context, std::optional<double> t);

// The next tray row worth showing among `rest` (taken from its front), while `left` allows one
// more: a string holding more than white space and the block characters U+2581 to U+2588 of a
// sparkline, made one line. Nothing once the rows or the allowance run out.
std::optional<std::string> next_tray_line(std::span<const json::Value>& rest, std::size_t& left);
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

  void write(json::Writer& w) const;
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

  void write(json::Writer& w) const;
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
};
struct AppNotAnswered {
  std::string app;
  std::string why;
};
struct AppsAnswer {
  std::string reads;
  std::vector<AppAnswered> answered;
  std::vector<AppNotAnswered> not_answered;

  void write(json::Writer& w) const;
};
AppsAnswer apps_answer(const reportfile::Report& report, const ToolContext& context);

// The Speed figure now, the checks behind it and the rule that chose them.
struct SpeedSource {
  std::string at;
  double down_mbps = 0.0;
  std::optional<double> up_mbps;
};
struct SpeedAnswer {
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  bool counts_for_the_index = false;
  std::vector<SpeedSource> taken_from;
  std::string rule;
  std::optional<double> usual_down_mbps;
  std::string usual;

  void write(json::Writer& w) const;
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
  bool through_vpn = false;
  std::optional<double> normal_down_mbps;
  std::optional<std::string> running_now;

  void write(json::Writer& w) const;
};
std::optional<LastCheckAnswer> last_check_answer(store::Store* history, const LiveReading& live,
                                                 const ToolContext& context);

// Whether and where this computer reports: from a fresh reading, else from the history.
std::string service_sentence(store::Store* history, const LiveReading& live, const ToolContext& context);

// A check failure's words without their leading "last check " ("timed out"); nothing for a
// failure the words do not know.
std::optional<std::string> failed_words(std::string_view failure);

}  // namespace tolvaran::mcp::tools
