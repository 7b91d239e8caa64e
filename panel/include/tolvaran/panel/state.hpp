// The panel's shared flags: what its page's flows have open, and what the command line asked the
// page to show first. Each object is made once at start-up and shared with every command; the
// flags are atomics, so commands read, set and swap them without a lock.
//
// They are named by their flow in the panel's own namespace, not in namespaces of their own:
// `support`, `leave` and `connect` already name the agent's records the flows use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tolvaran/core/support/report.hpp"

namespace tolvaran::panel {

// What the command line asked the page to open first: read once by the page, which clears it.
struct StartIntent {
  explicit StartIntent(bool at_start) : intent(at_start) {}
  std::atomic<bool> intent;
  bool take_intent() { return intent.exchange(false); }
};

struct SupportState : StartIntent {
  // The intent: started with --download, the page opens the report view first.
  explicit SupportState(bool intent_at_start = false) : StartIntent(intent_at_start) {}

  // Counts the support view's openings and closings, so that a report prepared for a view that
  // has since closed is dropped.
  std::atomic<std::uint64_t> generation{0};
  // The support report prepared for sending or saving; guarded by `prepared_lock`.
  std::mutex prepared_lock;
  std::optional<support::Report> prepared;
  // The report or support view is open.
  std::atomic<bool> open{false};
};

struct LeaveState : StartIntent {
  // The intent: started with --leave, the page opens the leave view first.
  explicit LeaveState(bool intent_at_start = false) : StartIntent(intent_at_start) {}
  // A leave was asked and is under way.
  std::atomic<bool> asked{false};
};

struct ConnectState : StartIntent {
  // The intent: started with --connect, the page opens the connect form first.
  explicit ConnectState(bool intent_at_start = false) : StartIntent(intent_at_start) {}
  // The connect form is open, or a connect was asked.
  std::atomic<bool> open{false};
};

}  // namespace tolvaran::panel
