// A path-cost reader that answers what a test set.
#pragma once

#include <atomic>

#include "tolvaran/core/platform/path_cost.hpp"

namespace tolvaran::platform {

// Answers the cost a test set (undetermined at first) and counts the starts. Safe to share
// between threads.
class FakePathCost final : public PathCost {
 public:
  void set(Metered m) { value_.store(m); }
  int starts() const { return starts_.load(); }

  void start() override { starts_.fetch_add(1); }
  Metered metered() override {
    start();
    return value_.load();
  }

 private:
  std::atomic<Metered> value_{Metered::undetermined};
  std::atomic<int> starts_{0};
};

}  // namespace tolvaran::platform
