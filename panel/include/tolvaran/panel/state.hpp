// The panel's shared flags: what its page's flows have open, and what the command line asked the
// page to show first. Each object is made once at start-up and shared with every command; the
// flags are atomics, so commands read, set and swap them without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tolvaran/core/support/report.hpp"

namespace tolvaran::panel {

namespace support {

struct State {
  explicit State(bool intent_at_start = false) : intent(intent_at_start) {}

  // Counts the support view's openings and closings, so that a report prepared for a view that
  // has since closed is dropped.
  std::atomic<std::uint64_t> generation{0};
  // The support report prepared for sending or saving; guarded by `prepared_lock`.
  std::mutex prepared_lock;
  std::optional<::tolvaran::support::Report> prepared;
  // The report or support view is open.
  std::atomic<bool> open{false};
  // Started with --download: the page opens the report view first. Read once.
  std::atomic<bool> intent;

  bool take_intent() { return intent.exchange(false); }
};

}  // namespace support

namespace leave {

struct State {
  explicit State(bool intent_at_start = false) : intent(intent_at_start) {}

  // A leave was asked and is under way.
  std::atomic<bool> asked{false};
  // Started with --leave: the page opens the leave view first. Read once.
  std::atomic<bool> intent;

  bool take_intent() { return intent.exchange(false); }
};

}  // namespace leave

namespace connect {

struct State {
  explicit State(bool intent_at_start = false) : intent(intent_at_start) {}

  // The connect form is open, or a connect was asked.
  std::atomic<bool> open{false};
  // Started with --connect: the page opens the connect form first. Read once.
  std::atomic<bool> intent;

  bool take_intent() { return intent.exchange(false); }
};

}  // namespace connect

}  // namespace tolvaran::panel
