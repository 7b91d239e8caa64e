// The `speed_checks` tool: the stored speed checks of a period, newest first and at most 100,
// with the period's totals, the networks the checks ran on and the typical speed of the network
// that had the most of them. Also the form in which every tool shows one stored check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/core/record/records.hpp"

namespace tolvaran::mcp::tools {

// The most checks one answer lists.
inline constexpr std::size_t checks_listed = 100;

// One stored speed check as the tools show it; absent members are left out, the two flags are
// written only when true.
struct CheckAnswer {
  std::string at;
  bool ok = false;
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  std::optional<double> idle_latency_ms;
  std::optional<double> loaded_latency_ms;
  std::optional<std::string> network;
  bool through_vpn = false;
  bool asked_by_person = false;
  std::optional<std::string> failure;
  std::optional<std::string> why;

  static constexpr auto json_fields() {
    using T = CheckAnswer;
    return json::fields<T>("struct CheckAnswer", json::field("at", &T::at), json::field("ok", &T::ok),
                           json::omit_if_none("down_mbps", &T::down_mbps), json::omit_if_none("up_mbps", &T::up_mbps),
                           json::omit_if_none("idle_latency_ms", &T::idle_latency_ms),
                           json::omit_if_none("loaded_latency_ms", &T::loaded_latency_ms),
                           json::omit_if_none("network", &T::network),
                           json::omit_if_default("through_vpn", &T::through_vpn),
                           json::omit_if_default("asked_by_person", &T::asked_by_person),
                           json::omit_if_none("failure", &T::failure), json::omit_if_none("why", &T::why));
  }
  friend bool operator==(const CheckAnswer&, const CheckAnswer&) = default;
};

// The answer of a stored check: figures rounded to 1 decimal, the network by its id in `known`,
// the failure key made safe and its words without their leading "last check ".
CheckAnswer check_answer(const TestRecord& check, const KnownNetworks& known, const ToolContext& context);

// The lower middle of the passed checks outside any VPN on the network with the most checks.
struct TypicalSpeed {
  std::string network;  // "n?" when the history no longer numbers it
  std::uint64_t checks = 0;
  double down_mbps = 0.0;
  std::optional<double> up_mbps;

  static constexpr auto json_fields() {
    using T = TypicalSpeed;
    return json::fields<T>("struct TypicalSpeed", json::field("network", &T::network), json::field("checks", &T::checks),
                           json::field("down_mbps", &T::down_mbps), json::omit_if_none("up_mbps", &T::up_mbps));
  }
  friend bool operator==(const TypicalSpeed&, const TypicalSpeed&) = default;
};

struct SpeedChecksAnswer {
  std::string from;
  std::string to;
  std::vector<std::string> notes;
  std::uint64_t total = 0;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::optional<TypicalSpeed> typical;
  std::vector<NetworkAnswer> networks;
  std::vector<CheckAnswer> checks;  // newest first
  std::optional<std::string> left_out;  // set as the answer is written

  // Empty lists and an absent typical speed or left-out sentence are left out.
  static constexpr auto json_fields() {
    using T = SpeedChecksAnswer;
    return json::fields<T>("struct SpeedChecksAnswer", json::field("from", &T::from), json::field("to", &T::to),
                           json::omit_if_default("notes", &T::notes), json::field("total", &T::total),
                           json::field("passed", &T::passed), json::field("failed", &T::failed),
                           json::omit_if_none("typical", &T::typical), json::omit_if_default("networks", &T::networks),
                           json::field("checks", &T::checks), json::omit_if_none("left_out", &T::left_out));
  }
};

ToolResult speed_checks(const ToolContext& context, const json::Value& arguments);

// The answer with only the first (newest) `kept` listed checks and `left_out` as its left-out
// sentence; nothing when it cannot be written.
std::optional<std::string> write_speed_checks_answer(const SpeedChecksAnswer& answer, std::size_t kept,
                                                     const std::optional<std::string>& left_out);

}  // namespace tolvaran::mcp::tools
