// Power notices a test announces by hand: `open` answers what the test set, `run` calls the
// handler on its own thread for each change announced, one at a time, until `stop`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "tolvaran/core/platform/power.hpp"

namespace tolvaran::testing {

class FakePowerNotices final : public platform::PowerNotices {
 public:
  explicit FakePowerNotices(bool registers = true) : registers_(registers) {}

  bool open() override { return registers_; }
  void run(const std::function<void(platform::PowerChange)>& announced) override {
    std::unique_lock hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return stopped_ || !queued_.empty(); });
      if (stopped_) return;
      const platform::PowerChange change = queued_.front();
      queued_.pop_front();
      hold.unlock();
      announced(change);
      hold.lock();
      ++handled_;
      changed_.notify_all();
    }
  }
  void stop() override {
    std::lock_guard hold(lock_);
    stopped_ = true;
    changed_.notify_all();
  }

  void announce(platform::PowerChange change) {
    std::lock_guard hold(lock_);
    queued_.push_back(change);
    changed_.notify_all();
  }
  // Waits in real time, up to `limit`, until `n` announcements were handled.
  bool await_handled(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return handled_ >= n; });
  }

 private:
  bool registers_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<platform::PowerChange> queued_;
  std::size_t handled_ = 0;
  bool stopped_ = false;
};

}  // namespace tolvaran::testing
