// The page's small commands that open, hold and close its flows: what the command line asked the
// page to show first (each answered once), the support and report view opening or closing, the
// window's own close, and the ask that the agent leave the service.
#pragma once

#include <expected>
#include <string>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/window_ops.hpp"

namespace tolvaran::panel::commands {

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

}  // namespace tolvaran::panel::commands
