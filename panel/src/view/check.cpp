// Where the asked-for speed check stands. The page polls every two seconds, so a finished check
// stays on show for one minute after it ended and then gives way to "idle".
#include <string>

#include "tolvaran/panel/view/summary_parts.hpp"

namespace tolvaran::panel::view {
namespace {

// How long a finished check's result stays on show.
constexpr double outcome_shown_s = 60.0;

// The result's stage; a result word the panel does not know stays the word it is.
OpenCheckStage result_stage(std::string_view result) {
  const std::optional<live::CheckResult> known = live::check_result_words.from_word(result);
  if (!known) return OpenCheckStage(result);
  switch (*known) {
    case live::CheckResult::ok: return CheckStage::ok;
    case live::CheckResult::failed: return CheckStage::failed;
    case live::CheckResult::discarded: return CheckStage::discarded;
    case live::CheckResult::metered: return CheckStage::metered;
    case live::CheckResult::paused: return CheckStage::paused;
    case live::CheckResult::disabled: return CheckStage::disabled;
  }
  return OpenCheckStage(result);
}

}  // namespace

CheckView check_of(const std::optional<LiveFile>& live, bool stale, double now) {
  CheckView check;
  if (!live || stale) return check;
  const LiveContent& content = live->content;
  if (content.running) {
    check.stage = CheckStage::running;
    check.since = content.running_since;
    check.asked = content.asked;
    // A phase of a newer agent is passed on as written; the page words it as a check under way.
    if (content.phase) check.phase = OpenCheckPhase(*content.phase);
    return check;
  }
  if (content.waiting_for) {
    // The waiting word as written: the stages hold every reason to wait the panel knows, and the
    // page words a reason of a newer agent as it words any stage it does not list.
    check.stage = OpenCheckStage(*content.waiting_for);
    check.asked = content.asked;
    return check;
  }
  // An end time that is not a number fails the comparison and falls to idle.
  if (const auto& outcome = content.outcome; outcome && now - outcome->at < outcome_shown_s) {
    check.stage = result_stage(outcome->result);
    check.since = outcome->at;
    check.asked = outcome->asked;
    if (outcome->result == "ok") {
      check.down_mbps = content.last_down_mbps;
      check.up_mbps = content.last_up_mbps;
      check.ping_idle_ms = content.last_ping_idle_ms;
      check.ping_loaded_ms = content.last_ping_loaded_ms;
    }
  }
  return check;
}

}  // namespace tolvaran::panel::view
