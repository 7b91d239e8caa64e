#include "tolvaran/agent/mcp/run_speed_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "tolvaran/agent/mcp/clock.hpp"
#include "tolvaran/agent/mcp/status.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/base/files.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/report/gather.hpp"

namespace tolvaran::mcp::tools {
namespace {

constexpr std::string_view tools_target = "tolvaran_agent::mcp::tools";
constexpr std::string_view not_running =
    "Tolvaran is not running on this computer, so it cannot run a check now. Start it, then ask again.";
constexpr std::string_view paused_now = "Measuring is paused on this computer, so no check runs until it resumes.";
constexpr std::string_view unserialisable_request = "The request could not be written.";
constexpr std::string_view request_not_left = "The request could not be left for the agent in its folder.";
// How close an echoed time must lie to this call's request to be its echo.
constexpr double same_request_s = 0.01;
// How far past the call the newest check is looked for, against a clock the agent set ahead.
constexpr std::int64_t checks_ahead_s = 3600;

bool echoes(std::optional<double> asked, double t) { return asked && std::abs(*asked - t) < same_request_s; }

// Whole seconds of a span, rounded half away from zero, as a duration text.
std::string duration_text(double seconds) {
  return reportfile::fmt_duration(whole_seconds(std::round(std::max(seconds, 0.0))));
}

RunCheckAnswer run_answer(RunResult result, std::string said, std::optional<CheckAnswer> check,
                         const ToolContext& context) {
  return RunCheckAnswer{time_text(context, whole_now(context.now)), result, std::move(said), std::move(check)};
}

// What the person is told for the agent's answers that mean it ran no usable measurement.
std::optional<std::string_view> not_run_sentence(live::CheckResult result) {
  switch (result) {
    case live::CheckResult::paused: return "Not run: measuring is paused.";
    case live::CheckResult::metered:
      return "Not run: this connection is a phone's hotspot or marked metered, so checks are skipped to spare its "
             "data.";
    case live::CheckResult::disabled: return "Not run: this computer's Tolvaran service has turned speed checks off.";
    case live::CheckResult::discarded:
      return "The check ran, but the network or the VPN changed under it, so its result was dropped.";
    case live::CheckResult::ok:
    case live::CheckResult::failed: break;
  }
  return std::nullopt;
}

// The answer to the agent's word for how the asked check ended; `check` is the check stored for
// it, if any.
RunCheckAnswer outcome_answer(const json::OpenWord<live::CheckResult>& result, std::optional<CheckAnswer> check,
                              const ToolContext& context) {
  if (result == live::CheckResult::ok) {
    if (!check) {
      return run_answer(RunResult::measured, "The check ran; its figures will be in `speed_checks` in a moment.",
                        std::nullopt, context);
    }
    std::string said = measured_sentence(*check);
    return run_answer(RunResult::measured, std::move(said), std::move(check), context);
  }
  if (result == live::CheckResult::failed) {
    std::string said = failed_sentence("The check failed", check ? check->why : std::nullopt);
    return run_answer(RunResult::failed, std::move(said), std::move(check), context);
  }
  if (const std::optional<std::string_view> said = result.known() ? not_run_sentence(*result.known()) : std::nullopt) {
    return run_answer(RunResult::not_run, std::string(*said), std::nullopt, context);
  }
  return run_answer(RunResult::not_run,
                    fmt::format("The agent ended the check as {}.", utf8::quoted(one_line(result.word()))),
                   std::move(check), context);
}

// A word of the agent's that holds more than white space; nothing otherwise.
template <class E>
std::optional<std::string> word_of(const std::optional<json::OpenWord<E>>& word) {
  if (!word || utf8::trim(word->word()).empty()) return std::nullopt;
  return std::string(word->word());
}

// The check's part of a reading that had one: its state while it waits or runs, and the outcome of
// the last asked-for check.
struct CheckShown {
  live::LiveContent content;
  bool asked_read = false;          // `asked` stood in the reading
  bool outcome_asked_read = false;  // and the outcome's `asked`

  static std::optional<CheckShown> of(const live::Snapshot& snapshot) {
    using live::LiveContent;
    if (!snapshot.has(&live::LiveFile::content)) return std::nullopt;
    return CheckShown{snapshot.file.content, snapshot.has(&live::LiveFile::content, &LiveContent::asked),
                      snapshot.has(&live::LiveFile::content, &LiveContent::outcome, &live::LiveCheckOutcome::asked)};
  }
};

// The answer when the wait ran out, from the agent's last check part seen (none for none).
RunCheckAnswer wait_over_answer(const std::optional<CheckShown>& shown, double t, const ToolContext& context) {
  const std::string after = duration_text(std::chrono::duration<double>(context.wait).count());
  const bool taken = shown && shown->asked_read && echoes(shown->content.asked, t);
  if (taken && shown->content.running) {
    const std::optional<std::string> phase = word_of(shown->content.phase);
    return run_answer(RunResult::running,
                     fmt::format("The check is still running{} after {}. Its result will be in `status` and "
                                 "`speed_checks` when it ends.",
                                 phase ? fmt::format(" ({})", one_line(*phase)) : std::string(), after),
                     std::nullopt, context);
  }
  if (taken) {
    return run_answer(RunResult::waiting,
                     fmt::format("The agent took the request and after {} is still {}; it runs the check as soon as "
                                 "it can. Its result will be in `speed_checks`.",
                                 after, waiting_phrase(word_of(shown->content.waiting_for))),
                     std::nullopt, context);
  }
  return run_answer(RunResult::not_taken,
                   fmt::format("The agent has not taken the request after {}. It may be busy, or a version from "
                               "before the request file it reads; the request lapses on its own.",
                               after),
                   std::nullopt, context);
}

}  // namespace

std::expected<std::optional<TestRecord>, std::string> latest_content_check(const ToolContext& context,
                                                                          std::int64_t since) {
  // Opened afresh for each look, so a check the agent stored since the last one is seen.
  auto opened = open_history(context.state_dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<TestRecord>();
  auto rows = (*opened)->tests_between(since, clock::add_saturating(whole_now(context.now), checks_ahead_s));
  if (!rows) return std::unexpected(history_read_failed(rows.error()));
  std::optional<TestRecord> newest;
  for (TestRecord& row : *rows) {  // oldest first
    if (row.kind == wire::TestKind::content) newest = std::move(row);
  }
  return newest;
}

std::string measured_sentence(const CheckAnswer& check) {
  const auto figure = [](const std::optional<double>& x, std::string_view unit) {
    return x ? decimal_text(*x) + std::string(unit) : std::string("?");
  };
  return fmt::format("Measured: {} Mbps down and {} up; latency {} idle and {} while the check loaded the line.",
                     figure(check.down_mbps, ""), figure(check.up_mbps, ""), figure(check.idle_latency_ms, " ms"),
                     figure(check.loaded_latency_ms, " ms"));
}

std::string failed_sentence(std::string_view lead, const std::optional<std::string>& why) {
  if (!why) return fmt::format("{}: no reason was recorded.", lead);
  if (why == failed_words("down:other")) return fmt::format("{}.", lead);
  return fmt::format("{}: {}.", lead, *why);
}

std::string_view waiting_phrase(const std::optional<std::string>& waiting_for) {
  const std::optional<live::CheckWait> wait =
      waiting_for ? live::check_wait_words.from_word(*waiting_for) : std::nullopt;
  switch (wait.value_or(live::CheckWait::starting)) {
    case live::CheckWait::outage: return "waiting for the connection to come back from an outage";
    case live::CheckWait::paused: return "waiting: measuring is paused";
    case live::CheckWait::no_network: return "waiting for a network";
    case live::CheckWait::settling: return "waiting for the Wi-Fi to settle after a recent change";
    case live::CheckWait::starting: break;
  }
  return "waiting to start";
}

ToolResult write_run_check_answer(const RunCheckAnswer& answer, std::size_t cap) {
  std::string text = json::to_string(answer);
  if (char_count(text) > cap) return std::unexpected(too_long_error(cap));
  return text;
}

ToolResult run_speed_check(const ToolContext& context, const json::Value&) {
  const auto reply = [&](const RunCheckAnswer& answer) { return write_run_check_answer(answer, context.answer_cap); };

  // 1-3. A running agent, measuring.
  auto live = reportfile::read_live_snapshot(context.state_dir);
  if (!live) return std::unexpected(live.error().text());
  if (!*live) return std::unexpected(std::string(not_running));
  const live::Snapshot& snapshot = **live;
  if (!LiveReading::of(&snapshot, context.now).fresh) return std::unexpected(std::string(not_running));
  if (snapshot.file.paused) return std::unexpected(std::string(paused_now));

  // 4. The networks, which give a check's network its id. The history is not held open while
  // waiting: each look for a stored check opens it again.
  KnownNetworks known;
  {
    auto opened = open_history(context.state_dir);
    if (!opened) return std::unexpected(opened.error());
    auto read = known_networks(*opened ? &**opened : nullptr);
    if (!read) return std::unexpected(read.error());
    known = std::move(*read);
  }

  // 5. A check that finished moments ago is handed back instead of another, unless one runs now.
  if (!snapshot.file.content.running) {
    auto recent = latest_content_check(context, whole_now(context.now - recent_check_s));
    if (!recent) return std::unexpected(recent.error());
    if (*recent) {
      CheckAnswer check = check_answer(**recent, known, context);
      std::string said = fmt::format(
          "A check finished {} ago, so it is given instead of another this soon. {}",
          duration_text(context.now - static_cast<double>((*recent)->ts)),
          check.ok ? measured_sentence(check) : failed_sentence("It failed", check.why));
      return reply(run_answer(RunResult::recent, std::move(said), std::move(check), context));
    }
  }

  // 6. The request, as the panel leaves it.
  const double t = context.now;
  if (!std::isfinite(t)) return std::unexpected(std::string(unserialisable_request));
  const panel_files::Request request{panel_files::RequestKind::content_check, t};
  auto written = statefile::write_atomic(StateDir(context.state_dir) / StateDir::panel_request, request.to_json(),
                                         statefile::WriteMode{.replace = true, .flush = true});
  if (!written) {
    log::get(tools_target)->warn("mcp: run_speed_check: {}", written.error().text());
    return std::unexpected(std::string(request_not_left));
  }

  // 7. Watch the live reading until the agent answers this request or the wait runs out.
  const tolvaran::clock::Source& clocks = context.clock;
  const tolvaran::clock::Instant mark = clocks.mono();
  const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(check_poll, context.wait);
  std::optional<CheckShown> last;  // from the last reading that had a `content`
  for (;;) {
    tolvaran::clock::sleep_until(clocks, clocks.mono() + step);
    std::optional<CheckShown> shown;
    if (auto read = reportfile::read_live_snapshot(context.state_dir); read && *read) {
      shown = CheckShown::of(**read);
      if (shown) last = shown;
    }
    const bool over = clocks.mono() - mark >= context.wait;
    if (shown && shown->outcome_asked_read && shown->content.outcome && echoes(shown->content.outcome->asked, t)) {
      // A result that is no word, or a blank one, is the empty word.
      const std::optional<std::string> word = word_of(std::optional(shown->content.outcome->result));
      const json::OpenWord<live::CheckResult> result(word.value_or(""));
      auto stored = latest_content_check(context, whole_now(t) - 1);
      if (!stored) return std::unexpected(stored.error());
      // The agent answers before it stores the check: wait for the row while there is time.
      if (result != live::CheckResult::ok || *stored || over) {
        std::optional<CheckAnswer> check;
        if (*stored) check = check_answer(**stored, known, context);
        return reply(outcome_answer(result, std::move(check), context));
      }
    }
    if (over) break;
  }

  // 8. The wait ran out.
  return reply(wait_over_answer(last, t, context));
}

}  // namespace tolvaran::mcp::tools
