/*
 * Decides when the panel's window should close by itself, from the events reported to a gate. Each
 * event updates times and flags under the gate's lock, and a lost focus or a tick then weighs
 * them. Once the answer is to close, it stays so for the later events. The check for an open flow
 * stands outside the gate, so callers have to make it before they report an event.
 */
#include "tolvaran/panel/window/dismiss.hpp"

#include <algorithm>

#include "tolvaran/panel/state.hpp"

namespace tolvaran::panel::dismiss {

namespace {

// A time difference; a clock that seems to run backwards counts as no time passed.
double since(double now, double then) { return std::max(now - then, 0.0); }

}  // namespace

std::string_view text(Decision d) { return d == Decision::Close ? "Close" : "Stay"; }

Decision Gate::event(GateEvent kind, bool gained) {
  const std::lock_guard guard(lock_);
  // Read with the lock held, so events are stamped in the order in which they are handled.
  const double now = clock_.since_start();
  // A decision to close is final: even regained focus gets Close from here on.
  if (closing_) return Decision::Close;
  switch (kind) {
    case GateEvent::Shown:
      shown_at_ = now;
      last_activity_ = now;
      return Decision::Stay;
    case GateEvent::Focus:
      if (gained) {
        ever_focused_ = true;
        focused_ = true;
        return Decision::Stay;
      }
      focused_ = false;
      return should_close_locked(now) ? Decision::Close : Decision::Stay;
    case GateEvent::Tick:
      return should_close_locked(now) ? Decision::Close : Decision::Stay;
    case GateEvent::Activity:
      last_activity_ = now;
      return Decision::Stay;
    case GateEvent::Moved:
      moved_at_ = now;
      last_activity_ = now;
      return Decision::Stay;
  }
  return Decision::Stay;
}

bool Gate::should_close(double now) {
  const std::lock_guard guard(lock_);
  return should_close_locked(now);
}

// The caller must hold lock_. This is more than a query, as a positive answer sets closing_.
bool Gate::should_close_locked(double now) {
  if (!shown_at_ || focused_) return false;
  // A recent move holds off closing, whether or not the window ever had focus.
  if (moved_at_ && since(now, *moved_at_) < settle_seconds) return false;
  // A window that once had focus needs only the settle time since it was shown; one that never had
  // it must go without activity for the whole unfocused limit.
  const bool close = ever_focused_ ? since(now, *shown_at_) >= settle_seconds
                                   : since(now, last_activity_) >= unfocused_limit_seconds;
  if (close) closing_ = true;
  return close;
}

bool Gate::ever_focused() const {
  const std::lock_guard guard(lock_);
  return ever_focused_;
}

// A state that is not registered counts as not open.
bool flow_open(const SharedObjects& shared) {
  if (const auto s = shared.get<SupportState>(); s && s->open.load()) return true;
  if (const auto s = shared.get<LeaveState>(); s && s->asked.load()) return true;
  if (const auto s = shared.get<ConnectState>(); s && s->open.load()) return true;
  return false;
}

}  // namespace tolvaran::panel::dismiss
