// An opener that keeps the addresses it was given and answers what a test set.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tolvaran/core/platform/opener.hpp"

namespace tolvaran::platform {

class FakeOpener final : public Opener {
 public:
  // What every later `open` answers (success at first).
  void answer(std::expected<void, OpenError> next) {
    std::lock_guard lock(mutex_);
    next_ = std::move(next);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::expected<void, OpenError> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return next_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<void, OpenError> next_;
  std::vector<std::string> opened_;
};

}  // namespace tolvaran::platform
