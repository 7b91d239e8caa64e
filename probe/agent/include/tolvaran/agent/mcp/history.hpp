// The `history` tool: the measured minutes of a period grouped into time buckets on the local
// clock, one row of latency, loss and jitter per leg, own traffic and network per bucket, with
// what the period covers and the networks used in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"

namespace tolvaran::mcp::tools {

// One stretch of the period with nothing measured.
struct HistoryGap {
  std::string from;
  std::string to;
  std::string lasted;

  static constexpr auto json_fields() {
    using T = HistoryGap;
    return json::fields<T>("struct HistoryGap", json::field("from", &T::from), json::field("to", &T::to),
                           json::field("lasted", &T::lasted));
  }
  friend bool operator==(const HistoryGap&, const HistoryGap&) = default;
};

// What the period covers; a count of 0 is left out of the answer.
struct HistoryCoverage {
  std::int64_t window_minutes = 0;
  std::uint64_t measured_minutes = 0;
  std::optional<std::string> not_measured;
  std::vector<HistoryGap> gaps;  // the newest 20, in time order
  std::optional<std::string> gaps_left_out;
  std::uint64_t through_vpn_minutes = 0;
  std::uint64_t through_hotspot_minutes = 0;
  std::uint64_t sign_in_page_minutes = 0;
  std::uint64_t router_probe_refused_minutes = 0;
  std::uint64_t outage_minutes = 0;

  static constexpr auto json_fields() {
    using T = HistoryCoverage;
    return json::fields<T>(
        "struct HistoryCoverage", json::field("window_minutes", &T::window_minutes),
        json::field("measured_minutes", &T::measured_minutes), json::omit_if_none("not_measured", &T::not_measured),
        json::omit_if_default("gaps", &T::gaps), json::omit_if_none("gaps_left_out", &T::gaps_left_out),
        json::omit_if_default("through_vpn_minutes", &T::through_vpn_minutes),
        json::omit_if_default("through_hotspot_minutes", &T::through_hotspot_minutes),
        json::omit_if_default("sign_in_page_minutes", &T::sign_in_page_minutes),
        json::omit_if_default("router_probe_refused_minutes", &T::router_probe_refused_minutes),
        json::omit_if_default("outage_minutes", &T::outage_minutes));
  }
};

// One bucket's row: its start, its measured minutes, the figures of the columns between them and
// the network (absent figures are null), then the main network's id.
struct HistoryRow {
  std::string start;
  std::uint64_t minutes = 0;
  std::vector<std::optional<double>> figures;
  std::optional<std::string> network;

  // Written as one array: [start, minutes, figures…, network].
  void write_json(json::Writer& w) const;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

struct HistoryAnswer {
  std::string from;
  std::string to;
  std::string bucket;
  std::vector<std::string> notes;
  HistoryCoverage coverage;
  std::vector<NetworkAnswer> networks;
  std::vector<std::string_view> columns;
  std::vector<HistoryRow> rows;  // oldest first
  std::optional<std::string> left_out;  // set as the answer is written

  // Empty notes and networks and an absent left-out sentence are left out.
  static constexpr auto json_fields() {
    using T = HistoryAnswer;
    return json::fields<T>("struct HistoryAnswer", json::field("from", &T::from), json::field("to", &T::to),
                           json::field("bucket", &T::bucket), json::omit_if_default("notes", &T::notes),
                           json::field("coverage", &T::coverage), json::omit_if_default("networks", &T::networks),
                           json::field("columns", &T::columns), json::field("rows", &T::rows),
                           json::omit_if_none("left_out", &T::left_out));
  }
};

// One bucket length of the table the tool chooses from.
struct BucketSize {
  std::string_view name;
  std::int64_t seconds = 0;
};
inline constexpr BucketSize bucket_sizes[] = {{"1m", 60},     {"5m", 300},    {"10m", 600},
                                              {"15m", 900},   {"30m", 1800},  {"1h", 3600},
                                              {"3h", 10800},  {"6h", 21600},  {"1d", 86400}};
// The most rows one answer holds.
inline constexpr std::int64_t history_row_cap = 180;

ToolResult history(const ToolContext& context, const json::Value& arguments);

// The answer with only its newest `kept` rows and `left_out` as its left-out sentence; nothing
// when it cannot be written.
std::optional<std::string> render_history(const HistoryAnswer& answer, std::size_t kept,
                                          const std::optional<std::string>& left_out);

}  // namespace tolvaran::mcp::tools
