/*
 * Ties the window's events to its placement and to the dismiss gate. Setup places the window,
 * shows and focuses it the first time, and then starts the watch thread. Later focus changes go to
 * the gate, which may answer that the window should close, while moves made by the person are
 * marked and sent off to be remembered. Both functions look their objects up in the shared set:
 * setup fails without the essential ones, and event handling skips what is absent.
 */
#include "tolvaran/panel/window/events.hpp"

#include <atomic>
#include <cmath>

#include "tolvaran/base/log.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/dismiss_watch.hpp"
#include "tolvaran/panel/window/placement.hpp"
#include "tolvaran/panel/window/position.hpp"

namespace tolvaran::panel::window {

namespace {
// The window is shown, marked shown and focused at most once per process.
std::atomic<bool> shown{false};
}  // namespace

// Only missing shared state is an error; a failed placement or showing is logged and setup goes
// on.
std::expected<void, std::string> setup(WindowOps& window, const SharedObjects& shared) {
  const auto paths = shared.get<Paths>();
  const auto placement = shared.get<anchor::Placement>();
  const auto gate = shared.get<dismiss::Gate>();
  if (!paths || !placement || !gate) return std::unexpected(std::string("the panel's shared state is incomplete"));
  const auto logger = log::get("tolvaran_panel");

  if (auto placed = anchor::place_window(window, paths->state(), *placement, anchor::initial_height, gate->clock());
      !placed) {
    logger->warn("panel: could not place window: {}", placed.error());
  }
  // The exchange lets a single caller in, even if two arrive together. The flag is set before
  // showing, so a failed attempt is not repeated.
  if (!shown.exchange(true)) {
    if (auto done = window.show(); !done) logger->warn("panel: could not show the window ({})", done.error());
    // Until this event the gate never decides to close, as it has no time of showing to count
    // from.
    gate->event(dismiss::GateEvent::Shown);
    (void)window.focus();
  }
  if (const auto watch = shared.get<dismiss::Watch>()) watch->start(shared, *gate, window);
  return {};
}

void on_event(const WindowEvent& event, WindowOps& window, const SharedObjects& shared) {
  if (event.kind == WindowEvent::Kind::focus) {
    // Neither gain nor loss is reported during a flow, so the gate keeps the focus state it had
    // before.
    if (dismiss::flow_open(shared)) return;
    const auto gate = shared.get<dismiss::Gate>();
    if (!gate) return;
    const dismiss::Decision d = gate->event(dismiss::GateEvent::Focus, event.focused);
    log::get("tolvaran_panel")
        ->info("panel: focus {} at {:.3f}s; {}", event.focused ? "true" : "false", gate->clock().since_start(),
               dismiss::text(d));
    if (d == dismiss::Decision::Close) (void)window.close();
    return;
  }
  const auto placement = shared.get<anchor::Placement>();
  // Before a drag has been marked, position events are taken to come from something other than the
  // person.
  if (!placement || !placement->dragged()) return;
  const double x = event.position.x;
  const double y = event.position.y;
  // Both axes must be within the tolerance, limits included; with a tolerance of 2, a window
  // placed at x 100 may report 98 to 102.
  if (const auto placed = placement->placed();
      placed && std::abs(x - placed->x) <= echo_pixels && std::abs(y - placed->y) <= echo_pixels) {
    return;  // the echo of the panel's own move
  }
  // From now on place_window keeps the window where it stands instead of putting it back under the
  // icon.
  placement->mark_user_placed();
  if (const auto gate = shared.get<dismiss::Gate>()) gate->event(dismiss::GateEvent::Moved);
  if (const auto positions = shared.get<anchor::PositionSender>()) positions->send(anchor::Saved{x, y});
}

}  // namespace tolvaran::panel::window
