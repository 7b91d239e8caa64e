// A resolver reader that answers what a test set.
#pragma once

#include <mutex>
#include <vector>

#include "tolvaran/core/platform/resolvers.hpp"

namespace tolvaran::platform {

// Answers the list a test set (empty at first). Safe to share between threads.
class FakeResolverReader final : public ResolverReader {
 public:
  void set(std::vector<SocketAddr> list) {
    std::lock_guard lock(lock_);
    list_ = std::move(list);
  }
  std::vector<SocketAddr> resolvers() override {
    std::lock_guard lock(lock_);
    return list_;
  }

 private:
  std::mutex lock_;
  std::vector<SocketAddr> list_;
};

}  // namespace tolvaran::platform
