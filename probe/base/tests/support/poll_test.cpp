// The window tests' wait: a failed look is "not yet", the first value ends the wait, and only the
// deadline fails it, naming what was awaited and the last reason seen.
#include "support/poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tolvaran::test_support {
namespace {

using namespace std::chrono_literals;

TEST(Poll, AFailedLookIsNotYetAndTheFirstValueEndsTheWait) {
  int looks = 0;
  const auto found = poll_until(
      "the third look",
      [&]() -> Look<int> {
        if (++looks < 3) return std::unexpected("look " + std::to_string(looks) + " failed");
        return looks;
      },
      10s, 1ms);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, 3);
  EXPECT_EQ(looks, 3);
}

TEST(Poll, OnlyTheDeadlineFailsTheWaitWithWhatWasAwaitedAndTheLastReason) {
  int looks = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto found = poll_until(
      "the window",
      [&]() -> Look<void> {
        return std::unexpected("xdotool search: exited unsuccessfully " + std::to_string(++looks));
      },
      300ms, 20ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(found);
  EXPECT_GE(took, 300ms);
  EXPECT_GE(looks, 2);
  EXPECT_TRUE(found.error().starts_with("the window did not come within 0.")) << found.error();
  EXPECT_TRUE(found.error().ends_with("(last: xdotool search: exited unsuccessfully " + std::to_string(looks) + ")"))
      << found.error();
}

TEST(Poll, ItLooksOnceEvenWithNoTimeLeft) {
  int looks = 0;
  const auto found = poll_until("a condition", [&] { return holds(++looks == 1, "not yet"); }, 0ms);
  EXPECT_TRUE(found);
  EXPECT_EQ(looks, 1);
}

}  // namespace
}  // namespace tolvaran::test_support
