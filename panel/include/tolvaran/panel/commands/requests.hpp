// The page's three commands that meet the running agent through the state folder: the view, which
// leaves the heartbeat by which the agent knows a panel shows (and then refreshes its recent
// points every five seconds); the ask for a speed check; and the desktop-notice switches. The two
// asks are files the agent takes and deletes, so at most one of each waits and a newer replaces it.
#pragma once

#include <expected>
#include <string>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/view/build.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/webview/call.hpp"

namespace tolvaran::panel::commands {

// The range the page asked for in `range`: missing or null is the half hour, "1m" the same as
// "5m"; any other text or type is the argument error listing the accepted values.
std::expected<view::Range, std::string> read_range(const webview::Args& args);

// Rewrites `panel-open` in place with `t` as its whole text (the one state file not written
// through a temporary name: the agent only reads a time from it). A failure is ignored: a panel
// that cannot leave its heartbeat still shows its view.
void write_heartbeat(const Paths& paths, double t);

// The view of `range` now, in its compact form, after the heartbeat naming the same moment.
std::string panel_view(const Paths& paths, view::Range range, const clock::Source& clock, const view::System& system);

// Asks the agent for one content check; answers the time the ask names, or the system's sentence
// of the failed write, unchanged.
std::expected<double, std::string> request_check(const Paths& paths, dismiss::Gate& gate, const clock::Source& clock);

// The person's notice switches, for the agent to take; the system's sentence when they cannot be
// written.
std::expected<void, std::string> set_notices(const Paths& paths, dismiss::Gate& gate, const clock::Source& clock,
                                             bool outages, bool wifi, bool quality);

}  // namespace tolvaran::panel::commands
