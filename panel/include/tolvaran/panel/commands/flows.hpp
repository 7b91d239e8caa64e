// The page's small commands that open, hold and close its flows: what the command line asked the
// page to show first (each answered once), the support and report view opening or closing, the
// window's own close, and the ask that the agent leave the service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/files.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/model/json.hpp"

#include "tolvaran/base/clock.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/window_ops.hpp"

namespace tolvaran::panel::commands {

// Before a request file is left for the agent: the agent's state folder must be a folder (links
// followed; any error counts as none), else "The agent's state could not be found, so it cannot
// be asked."
std::expected<void, std::string> agent_state_found(const Paths& paths);

// "The request could not be written: " and the system's sentence.
std::string request_not_written(const statefile::IoError& error);

// The support or report view opened (`enabled`) or closed: either way a report prepared before is
// dropped, and one still being prepared will not be kept.
void support_mode(SupportState& support, dismiss::Gate& gate, bool enabled);

// Asks the window to close as its own close button does; a request that cannot be delivered is
// ignored.
void dismiss_window(WindowOps& window);

// Leaves the agent a leave request from the panel and answers its id; from then on the leave
// holds the panel open.
std::expected<std::string, std::string> leave_request(const Paths& paths, dismiss::Gate& gate, LeaveState& leave,
                                                      const clock::Source& clock);

// Where a leave stands as the page follows it.
enum class LeaveProgress : std::uint8_t { waiting, leaving, done };
inline constexpr json::Words<LeaveProgress, 3> leave_progress_words{{"waiting", "leaving", "done"}, "string"};
constexpr const auto& json_words(LeaveProgress) { return leave_progress_words; }

// What a status command answers of a request the page follows: where it stands, and the agent's
// answer when the page is to see it.
template <class Progress, class Outcome>
struct FlowStatus {
  Progress state{};
  std::optional<Outcome> outcome;

  static constexpr auto json_fields() {
    return json::fields<FlowStatus>("struct FlowStatus", json::field("state", &FlowStatus::state),
                                    json::null_if_none("outcome", &FlowStatus::outcome));
  }
  friend bool operator==(const FlowStatus&, const FlowStatus&) = default;
};

using LeaveStatus = FlowStatus<LeaveProgress, leave::Outcome>;

// Where leave request `id` stands: the agent's final answer to it (which ends the leave, so the
// panel may close again), "leaving" while the agent works on it, else "waiting" while its file is
// still there for the agent to take. Never fails.
LeaveStatus leave_status(const Paths& paths, LeaveState& leave, std::string_view id);

// Withdraws leave request `id` when the agent has not taken it yet, which ends the leave; whether
// it did.
bool leave_cancel(const Paths& paths, LeaveState& leave, std::string_view id);

}  // namespace tolvaran::panel::commands
