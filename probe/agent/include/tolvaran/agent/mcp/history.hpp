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
};

// One bucket's row: its start, its measured minutes, the figures of the columns between them and
// the network (absent figures are null), then the main network's id.
struct HistoryRow {
  std::string start;
  std::uint64_t minutes = 0;
  std::vector<std::optional<double>> figures;
  std::optional<std::string> network;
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
