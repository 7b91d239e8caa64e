// The thread "dismiss": five times a second it gives the dismissal gate a tick and closes the
// window once the gate answers Close. It closes what a focus change leaves open: a panel that lost
// the focus too soon after being shown or moved, and a panel the desktop never gave the focus.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tolvaran/panel/shell.hpp"
#include "tolvaran/panel/window/dismiss.hpp"

namespace tolvaran::panel::dismiss {

inline constexpr std::chrono::milliseconds tick_interval{200};

// The loop of the thread, on the gate's clock: every `tick_interval`, unless a flow holds the
// panel (`flow_open`), reads whether the window ever had the focus and ticks the gate; on Close it
// logs the warning for a window that never had the focus, asks `window` to close (a failure is
// ignored) and returns. Returns without closing when `stop` is requested or when the gate's lock
// fails, so the window then stays.
void watch(std::stop_token stop, const SharedObjects& shared, Gate& gate, WindowOps& window);

// Owns the thread. The setup step starts it; the panel stops it once the event loop has ended,
// before the window and the shared objects it uses go.
class Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { stop(); }

  // Starts the thread unless it was started before; when it cannot be started, logs the warning
  // (the panel then closes on focus changes and the page's `dismiss` alone). False when no thread
  // was started by this call.
  bool start(const SharedObjects& shared, Gate& gate, WindowOps& window);
  // Asks the thread to end and waits for it.
  void stop();

 private:
  std::mutex lock_;
  std::jthread thread_;
};

}  // namespace tolvaran::panel::dismiss
