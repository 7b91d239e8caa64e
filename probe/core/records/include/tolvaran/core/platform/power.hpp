// Sleep and shutdown announced before they happen.
//
// One interface, `PowerNotices`; the process-wide kind comes from `system_power_notices()`. The
// Linux notices (platform/linux/logind_power.hpp) come from logind over the system bus, held back
// by a delay inhibitor while the announcement is handled; where logind does not run, none come.
// The notices are registered and delivered on one thread of the caller's, which `run` keeps until
// `stop`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tolvaran::platform {

// What the system announced it is about to do.
enum class PowerChange : std::uint8_t { sleep, shutdown };

class PowerNotices {
 public:
  virtual ~PowerNotices() = default;
  // Registers for the notices, on the thread that will call `run`. False when none can come (no
  // service that announces them, or one that will not wait for us); nothing is logged.
  virtual bool open() = 0;
  // After `open` gave true, on the same thread: calls `announced` for each change the system
  // announces and lets the change go ahead only once `announced` returned. Returns after `stop`.
  virtual void run(const std::function<void(PowerChange)>& announced) = 0;
  // From any thread, at any time (before `run` too): makes `run` return soon.
  virtual void stop() = 0;
};

// This platform's notices, not yet opened.
std::unique_ptr<PowerNotices> system_power_notices();

}  // namespace tolvaran::platform
