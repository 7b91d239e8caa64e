// Waiting in a test for something another process makes (a window, a picture on the screen, a
// file): one look repeated at a short interval until it finds what it looks for or a deadline
// passes. A look that fails (a tool that exits unsuccessfully, an X error while windows come and
// go, a file not written yet) is "not yet"; only the deadline fails the wait, and then with what
// was awaited and the last reason the look gave.
//
//   auto window = test_support::poll_until("the enrolment dialog", [&]() -> Look<std::string> {
//     ...return the window, or std::unexpected("no window yet")...
//   });
//   ASSERT_TRUE(window) << window.error();
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tolvaran::test_support {

// What one look found, or why it found nothing yet.
template <class T>
using Look = std::expected<T, std::string>;

// The wait of a window test: generous, since the tests run on two busy cores beside other work,
// and a look every tenth of a second.
inline constexpr std::chrono::milliseconds poll_limit{60'000};
inline constexpr std::chrono::milliseconds poll_interval{100};

// Looks with `look` (a callable giving a `Look<T>`) until it gives a value or `limit` has passed,
// sleeping `interval` between looks; the first value, or "<what> did not come within <n> s (last:
// <reason>)". It looks at least once, and once more when the deadline falls during a sleep.
template <class F>
auto poll_until(std::string_view what, F&& look, std::chrono::milliseconds limit = poll_limit,
                std::chrono::milliseconds interval = poll_interval) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + limit;
  for (;;) {
    Result seen = look();
    if (seen) return seen;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
      std::string why = std::string(what) + " did not come within " + std::to_string(waited.count() / 1000) + "." +
                        std::to_string(waited.count() % 1000 / 100) + " s (last: " + seen.error() + ")";
      return Result(std::unexpect, std::move(why));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

// A condition as a look: nothing when it holds, else `not_yet`.
inline Look<void> holds(bool condition, std::string_view not_yet) {
  if (condition) return {};
  return std::unexpected(std::string(not_yet));
}

}  // namespace tolvaran::test_support
