// Thread: started, waited on and stopped from the daemon's measuring thread; its body runs on the power thread.
// The power thread ("power-linux"): it registers for the platform's power notices and runs the
// handler before it lets each announced change go ahead.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/power.hpp"
#include "tolvaran/agent/daemon/power/power_context.hpp"

namespace tolvaran::agent {

// What a power notice runs; `power_handler` in the agent.
using PowerHandler = std::function<void(DepartureWhy)>;

// The body of the power thread: registers `notices`, tells `registered` whether that worked, and
// when it did runs `handler` for each announced change until the notices are stopped.
void power_watch(platform::PowerNotices& notices, const std::function<void(bool)>& registered,
                 const PowerHandler& handler);

// Starts `body` on a thread that its owner joins; the system's sentence when no thread can be made.
using JoinableStarter = std::function<std::expected<std::thread, ThreadError>(std::function<void()> body)>;
// The real starter.
std::expected<std::thread, ThreadError> start_joinable(std::function<void()> body);

// The power thread: started once, stopped and joined when this goes.
class PowerThread {
 public:
  static constexpr const char* name = "power-linux";

  // The thread watching `notices`, or the sentence of why it could not be started.
  static std::expected<std::unique_ptr<PowerThread>, ThreadError> start(
      std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler,
      const JoinableStarter& starter = start_joinable);

  PowerThread(std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler);
  ~PowerThread();
  PowerThread(const PowerThread&) = delete;
  PowerThread& operator=(const PowerThread&) = delete;

  // Waits through `clocks` until the thread told whether it registered, or `limit_s` passed
  // (none).
  std::optional<bool> wait_registered(const clock::Source& clocks, double limit_s);

 private:
  explicit PowerThread(std::unique_ptr<platform::PowerNotices> notices);
  std::function<void()> body(PowerHandler handler);

  std::unique_ptr<platform::PowerNotices> notices_;
  std::mutex lock_;
  std::condition_variable answered_;
  std::optional<bool> registered_;
  std::thread thread_;
};

}  // namespace tolvaran::agent
