// The block the tray and the daemon share: the default reading, requests acted on once, the
// leave shown at once, outcomes replaced, whole copies while the daemon publishes.
#include "tolvaran/agent/tray/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvaran::tray {
namespace {

TEST(TrayShared, BeforeTheFirstPublishTheTraySeesTheDefaultReading) {
  const auto shared = TrayShared::make();
  const TraySnapshot s = shared->snapshot();
  EXPECT_EQ(s, TraySnapshot{});
  EXPECT_FALSE(s.state.has_value());
  EXPECT_FALSE(s.enrolled);
  EXPECT_FALSE(s.index.has_value());
  EXPECT_EQ(shared->requests(), TrayRequests{});
  EXPECT_FALSE(shared->take_leave_outcome().has_value());
}

// Two kinds of request meet here. Quit and the pause hold until something changes them; reload,
// leave and update are one-shot, and the take that returns one also clears it.
TEST(TrayShared, QuitStaysSetWhileReloadLeaveAndUpdateAreEachTakenOnce) {
  const auto shared = TrayShared::make();
  shared->request_quit();
  shared->request_reload();
  shared->request_update_now();
  shared->pause_until(5000.0);

  const TickRequests first = shared->take_tick();
  EXPECT_TRUE(first.quit);
  EXPECT_TRUE(first.reload);
  EXPECT_EQ(first.paused_until, 5000.0);
  const TickRequests second = shared->take_tick();
  EXPECT_TRUE(second.quit);
  EXPECT_FALSE(second.reload);
  EXPECT_EQ(second.paused_until, 5000.0);

  // Update and leave have takes of their own, so the two ticks above did not use up the update
  // request.
  EXPECT_TRUE(shared->take_update_now());
  EXPECT_FALSE(shared->take_update_now());
  EXPECT_FALSE(shared->take_leave());

  shared->resume();
  EXPECT_FALSE(shared->take_tick().paused_until.has_value());
}

TEST(TrayShared, AConfirmedLeaveShowsAtOnceAndEndsWhenTheDaemonClearsIt) {
  const auto shared = TrayShared::make();
  shared->request_leave();
  EXPECT_TRUE(shared->snapshot().leaving);  // before the daemon took the request

  EXPECT_TRUE(shared->take_leave());
  EXPECT_FALSE(shared->take_leave());
  TraySnapshot published;
  published.enrolled = true;
  published.leaving = true;  // the daemon's leave job runs
  shared->publish(published);
  EXPECT_TRUE(shared->snapshot().leaving);

  // This changes the one flag and leaves the rest of the published reading as it was, which the
  // enrolled check below shows.
  shared->set_leaving(false);
  EXPECT_FALSE(shared->snapshot().leaving);
  EXPECT_TRUE(shared->snapshot().enrolled);
}

// There is one slot, not a queue: an outcome nobody has taken is lost when the next one is put.
TEST(TrayShared, ALeaveOutcomePutWhileAnotherWaitsReplacesIt) {
  const auto shared = TrayShared::make();
  leave::Outcome first;
  first.id = "first";
  first.state = leave::State::failed;
  leave::Outcome second;
  second.id = "second";
  second.state = leave::State::left;
  shared->put_leave_outcome(first);
  shared->put_leave_outcome(second);
  const auto taken = shared->take_leave_outcome();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->id, "second");
  EXPECT_FALSE(shared->take_leave_outcome().has_value());
}

TEST(TrayShared, AnEditThatThrowsChangesNothingAndTheBlockStaysUsable) {
  const auto shared = TrayShared::make();
  TraySnapshot s;
  s.tenant = "Acme";
  shared->publish(s);
  // The callback changes the tenant before it throws, so a half-done edit must be dropped, and the
  // failure must come back as false rather than as an exception.
  const bool written = shared->edit_snapshot([](TraySnapshot& next) {
    next.tenant = "half-written";
    throw std::runtime_error("failed");
  });
  EXPECT_FALSE(written);
  EXPECT_EQ(shared->snapshot().tenant, "Acme");
  // A second edit that goes through shows that the failed one left nothing locked.
  EXPECT_TRUE(shared->edit_snapshot([](TraySnapshot& next) {
    next.enrolled = true;
    next.removal.reset();
    next.device_id = "dev-1";
  }));
  EXPECT_TRUE(shared->snapshot().enrolled);
  EXPECT_EQ(shared->snapshot().device_id, "dev-1");
}

TEST(TrayShared, ACopyTakenWhileTheDaemonPublishesIsAlwaysOneWholeReading) {
  const auto shared = TrayShared::make();
  std::atomic<bool> done{false};
  std::thread daemon([&] {
    // Each reading carries its number i three times: in at, at the end of badge, and as the length
    // of spark modulo 20. For i = 1999 that means 19 spark values, so fields mixed from two
    // publishes would disagree.
    for (int i = 1; i <= 2000; ++i) {
      TraySnapshot s;
      s.at = i;
      s.badge = std::string(static_cast<std::size_t>(i % 97) + 20, 'x') + std::to_string(i);
      s.spark.assign(static_cast<std::size_t>(i % 20), static_cast<double>(i));
      shared->publish(std::move(s));
    }
    done = true;
  });
  // Mismatches are counted instead of asserted in the loop: a fatal assertion would return while
  // the thread is still joinable, and its destructor would then end the process.
  int torn = 0;
  while (!done) {
    const TraySnapshot s = shared->snapshot();
    // Numbers start at 1, so 0 marks the default reading from before the first publish, which has
    // nothing to compare.
    if (s.at == 0) continue;
    const int i = static_cast<int>(s.at);
    if (!s.badge || !s.badge->ends_with(std::to_string(i)) || s.spark.size() != static_cast<std::size_t>(i % 20)) ++torn;
  }
  daemon.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(shared->snapshot().at, 2000.0);
}

}  // namespace
}  // namespace tolvaran::tray
