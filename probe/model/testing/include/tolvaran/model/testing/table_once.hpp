// Checking that a built-in table is parsed once: eight threads ask for it at the same moment in a
// fresh process (so that none has asked before), and the process exits with status 0 when there
// was one parse and all got the same record. Run it inside EXPECT_EXIT.
#pragma once

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace tolvaran::testing {

template <class Get, class Count>
[[noreturn]] void ask_from_eight_threads(Get get, Count parse_count) {
  using Table = std::remove_reference_t<decltype(get())>;
  std::vector<const Table*> seen(8, nullptr);
  {
    std::latch start(8);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&seen, &start, &get, i] {
        start.arrive_and_wait();
        seen[i] = &get();
      });
    }
  }
  bool same = true;
  for (const auto* p : seen) same = same && p == seen[0] && p != nullptr;
  std::exit(parse_count() == 1 && same ? 0 : 1);
}

}  // namespace tolvaran::testing
