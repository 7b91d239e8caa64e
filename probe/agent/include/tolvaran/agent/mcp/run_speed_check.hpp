// The `run_speed_check` tool, the one that acts: it leaves a request for a speed check in the
// state directory for the running agent, as the panel does, and watches the agent's live reading
// until the agent reports the check or 45 seconds pass.
//
// The tool and the agent share nothing but files: the tool writes `panel-request.json` through
// the atomic write; the agent echoes the request's time in live.json's `content`.`asked`, later
// answers it in `content`.`outcome`, and stores a finished check as a test row. Only an echo within
// 0.01 s of this call's request counts. The wait runs on the call's clock, so fake time drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/speed_checks.hpp"
#include "tolvaran/core/record/records.hpp"

namespace tolvaran::mcp::tools {

// How long before the call a stored check is handed back instead of running another.
inline constexpr double recent_check_s = 120.0;
// How often the live reading is read while waiting.
inline constexpr std::chrono::milliseconds check_poll = std::chrono::milliseconds(250);

// How the ask ended, as the answer's `result` names it.
enum class RunResult : std::uint8_t { recent, measured, failed, not_run, running, waiting, not_taken };
inline constexpr json::Words<RunResult, 7> run_result_words{
    {"recent", "measured", "failed", "not-run", "running", "waiting", "not-taken"}, "a string"};
constexpr const auto& json_words(RunResult) { return run_result_words; }

struct RunCheckAnswer {
  std::string asked_at;
  RunResult result = RunResult::not_taken;
  std::string said;
  std::optional<CheckAnswer> check;

  static constexpr auto json_fields() {
    using T = RunCheckAnswer;
    return json::fields<T>("struct RunCheckAnswer", json::field("asked_at", &T::asked_at),
                           json::field("result", &T::result), json::field("said", &T::said),
                           json::omit_if_none("check", &T::check));
  }
  friend bool operator==(const RunCheckAnswer&, const RunCheckAnswer&) = default;
};

ToolResult run_speed_check(const ToolContext& context, const json::Value& arguments);

// The newest stored speed check at or after `since` (and before the next hour); nothing without
// one or without a history. A failed read is the tools' sentence.
std::expected<std::optional<TestRecord>, std::string> latest_content_check(const ToolContext& context,
                                                                          std::int64_t since);

// "Measured: 94.2 Mbps down and 31 up; latency 12.5 ms idle and 48 ms while the check loaded the
// line.", with "?" for a figure the check does not have.
std::string measured_sentence(const CheckAnswer& check);

// `lead` with the reason a check failed: ": no reason was recorded." without one, "." alone for
// the generic failure's words, else ": {why}.".
std::string failed_sentence(std::string_view lead, const std::optional<std::string>& why);

// What an agent that took the request waits for, as a phrase after "is still".
std::string_view waiting_phrase(const std::optional<std::string>& waiting_for);

// The answer as compact JSON in its own member order, or the cap's error.
ToolResult write_run_check_answer(const RunCheckAnswer& answer, std::size_t cap);

}  // namespace tolvaran::mcp::tools
