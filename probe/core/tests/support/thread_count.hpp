// The process's thread count, read from /proc/self/task, for tests that prove threads end.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace tolvaran::test_support {

// The threads of this process, or those whose name starts with `prefix`.
inline int thread_count(std::string_view prefix = {}) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!prefix.empty()) {
      std::string name;
      std::getline(std::ifstream(it->path() / "comm"), name);
      if (!name.starts_with(prefix)) continue;
    }
    ++n;
  }
  return n;
}

// Waits, up to `limit`, until at most `n` threads run (a joined thread may linger in the task
// list for a moment after its join returns); gives the last count.
inline int thread_count_settles(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int now = thread_count();
  while (now > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = thread_count();
  }
  return now;
}

// Waits, up to `limit`, until `n` threads run whose name starts with `prefix` (a thread names
// itself once it runs); gives the last count.
inline int named_threads_reach(std::string_view prefix, int n,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int now = thread_count(prefix);
  while (now < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = thread_count(prefix);
  }
  return now;
}

}  // namespace tolvaran::test_support
