// When the panel closes itself: once it has lost the focus (the person clicked elsewhere), and,
// where the desktop never gives the window the focus at all, after a minute without activity.
// It stays open while it has the focus, within two seconds of being shown or moved, and while a
// flow of the page holds it (the caller does not ask the gate then; see `flow_open`).
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "tolvaran/panel/clock.hpp"
#include "tolvaran/panel/shell.hpp"

namespace tolvaran::panel::dismiss {

enum class GateEvent { Shown, Focus, Tick, Activity, Moved };
enum class Decision { Stay, Close };

// "Stay" or "Close", as the focus log line shows it.
std::string_view text(Decision d);

// How long after being shown or moved the panel stays whatever happens.
inline constexpr double settle_seconds = 2.0;
// How long a panel that never had the focus stays after its last activity.
inline constexpr double unfocused_limit_seconds = 60.0;

class Gate {
 public:
  explicit Gate(const PanelClock& clock) : clock_(clock) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Records one event at the panel's time now and decides; `gained` counts only for Focus. After
  // the first Close every event answers Close and records nothing.
  Decision event(GateEvent kind, bool gained = false);

  // The closing rule at `now` (seconds since start); true also sets the closing latch.
  bool should_close(double now);

  // Whether the window has had the focus at least once.
  bool ever_focused() const;

  // The panel's clock the gate counts on, for the window's handlers, which share it.
  const PanelClock& clock() const { return clock_; }

 private:
  bool should_close_locked(double now);

  const PanelClock& clock_;
  mutable std::mutex lock_;
  std::optional<double> shown_at_;
  std::optional<double> moved_at_;
  double last_activity_ = 0.0;
  bool ever_focused_ = false;
  bool focused_ = false;
  bool closing_ = false;
};

// Whether a flow of the page holds the panel open: the support or report view is open, a leave is
// under way, or the connect form is open or a connect is under way. A state that is not shared
// counts as not holding.
bool flow_open(const SharedObjects& shared);

}  // namespace tolvaran::panel::dismiss
