// The panel window's life once the shell has built it: the setup step that places it under the
// status item, shows it once and gives it the focus; and the handler of its events, where a lost
// focus may close the panel and a move after a drag began is the person's.
#pragma once

#include <expected>
#include <string>

#include "tolvaran/panel/shell.hpp"

namespace tolvaran::panel::window {

// Places the window (a failure is logged and the window still shown), then, the first time in
// this process, shows it (a failure logged), records `Shown` on the gate and asks for the focus;
// then starts the dismiss thread when the panel shares a `dismiss::Watch`.
std::expected<void, std::string> setup(WindowOps& window, const SharedObjects& shared);

// A focus change asks the gate (unless a flow of the page holds the panel) and closes the window
// on its `Close`; a move more than 2 pixels from where the panel itself put the window, after the
// page began a drag, marks the window as placed by the person, records `Moved` and sends the
// position to be remembered when the panel shares an `anchor::PositionSender`.
void on_event(const WindowEvent& event, WindowOps& window, const SharedObjects& shared);

// How far from the panel's own last position a move may land and still be that move's echo.
inline constexpr double echo_pixels = 2.0;

}  // namespace tolvaran::panel::window
