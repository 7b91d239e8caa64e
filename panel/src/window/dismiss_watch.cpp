/*
 * Ticks the dismiss gate from a background thread and closes the window once the gate decides so.
 * This covers a window that never receives a focus event. Each round sleeps for one interval,
 * skips the tick while a flow is open, and otherwise asks the gate. The thread works on
 * references, so the shared objects, the gate and the window must outlive it until stop has joined
 * it.
 */
#include "tolvaran/panel/window/dismiss_watch.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <system_error>

#include "tolvaran/base/log.hpp"

namespace tolvaran::panel::dismiss {

namespace {

// Waits until `deadline` on `clock`; false when a stop was asked for first.
bool sleep_until(const std::stop_token& stop, const clock::Source& source, clock::Instant deadline) {
  std::mutex lock;
  std::condition_variable wake;
  // The callback takes the lock before notifying, so a stop cannot slip in between the loop's
  // check and its wait and go unnoticed.
  const std::stop_callback on_stop(stop, [&] {
    const std::lock_guard held(lock);
    wake.notify_all();
  });
  // Locked only after the callback is registered, since a stop already requested runs the callback
  // at once on this thread. Being declared last, it also unlocks before the callback's destructor
  // waits for a running callback.
  std::unique_lock held(lock);
  while (!stop.stop_requested() && source.mono() < deadline) source.wait_until(wake, held, deadline);
  return !stop.stop_requested();
}

}  // namespace

void watch(std::stop_token stop, const SharedObjects& shared, Gate& gate, WindowOps& window) {
  const clock::Source& source = gate.clock().source();
  for (;;) {
    if (!sleep_until(stop, source, source.mono() + tick_interval)) return;
    // No tick reaches the gate during a flow, so time running out cannot close the window until a
    // later round.
    if (flow_open(shared)) continue;
    bool never_focused = false;
    Decision decision = Decision::Stay;
    try {
      never_focused = !gate.ever_focused();
      decision = gate.event(GateEvent::Tick);
    } catch (const std::system_error&) {
      return;  // the gate's lock failed: the panel no longer closes by itself
    }
    if (decision != Decision::Close) continue;
    if (never_focused) {
      log::get("tolvaran_panel")
          ->warn("panel: this compositor never gave the window focus, so nothing could ever dismiss it; closing after {}s",
                 std::lround(unfocused_limit_seconds));
    }
    (void)window.close();
    return;
  }
}

// False means that a thread is already held or none could be created. A watch that ended by itself
// still counts as held until stop joins it.
bool Watch::start(const SharedObjects& shared, Gate& gate, WindowOps& window) {
  const std::lock_guard held(lock_);
  if (thread_.joinable()) return false;
  try {
    thread_ = std::jthread([&shared, &gate, &window](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "dismiss");
      watch(std::move(stop), shared, gate, window);
    });
  } catch (const std::system_error& e) {
    log::get("tolvaran_panel")->warn("panel: no dismiss thread ({}); focus alone will decide", e.code().message());
    return false;
  }
  return true;
}

// Must not be called on the watch thread, which cannot join itself. After the join, start may be
// used again.
void Watch::stop() {
  const std::lock_guard held(lock_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace tolvaran::panel::dismiss
