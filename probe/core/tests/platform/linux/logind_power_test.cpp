// The Linux power notices against a stand-in for logind on a private bus: the inhibitor is held
// while the handler runs and released after it, a wake takes a new one, and a machine without
// logind (or one that refuses the inhibitor, or no bus at all) gives no notices and logs nothing.
#include "tolvaran/core/platform/linux/logind_power.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/core/testing/fake_logind.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::platform {
namespace {

using testing::FakeLogind;
using testing::PrivateBus;

#define REQUIRE_BUS(bus)                                             \
  if (!(bus).running()) {                                            \
    std::printf("skipped: %s\n", (bus).why_not().c_str());           \
    GTEST_SKIP() << (bus).why_not();                                 \
  }

// The notices opened and run on a thread of their own, as the power thread does.
class Watching {
 public:
  Watching(LogindPowerNotices& notices, FakeLogind& logind) : notices_(notices) {
    thread_ = std::thread([this, &logind] {
      opened_ = notices_.open();
      opened_known_ = true;
      if (!opened_) return;
      notices_.run([this, &logind](PowerChange change) {
        std::lock_guard hold(lock_);
        seen_.push_back(change);
        // The change must still be held back while the handler runs.
        held_during_.push_back(logind.inhibitors_held());
      });
    });
    while (!opened_known_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Watching() {
    notices_.stop();
    thread_.join();
  }
  bool opened() const { return opened_; }
  std::vector<PowerChange> seen() {
    std::lock_guard hold(lock_);
    return seen_;
  }
  std::vector<std::size_t> held_during() {
    std::lock_guard hold(lock_);
    return held_during_;
  }

 private:
  LogindPowerNotices& notices_;
  std::thread thread_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> opened_known_{false};
  std::mutex lock_;
  std::vector<PowerChange> seen_;
  std::vector<std::size_t> held_during_;
};

bool await(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LogindPower, EachAnnouncementRunsTheHandlerBeforeTheInhibitorGoesAndTheWakeTakesANewOne) {
  PrivateBus bus;
  REQUIRE_BUS(bus);
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  LogindPowerNotices notices("tolvaran-agent", "a test", bus.address());
  Watching watching(notices, logind);
  ASSERT_TRUE(watching.opened());
  EXPECT_EQ(logind.last_inhibit(), "sleep:shutdown tolvaran-agent a test delay");
  EXPECT_EQ(logind.inhibitors_held(), 1u);

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(logind.await_held(0, 5000)) << "released once the handler returned";
  EXPECT_EQ(watching.seen(), std::vector<PowerChange>{PowerChange::sleep});
  EXPECT_EQ(watching.held_during(), std::vector<std::size_t>{1});

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(logind.await_held(1, 5000)) << "the wake takes a new inhibitor";
  EXPECT_EQ(logind.inhibitors_given(), 2u);

  logind.prepare_for_shutdown(true);
  ASSERT_TRUE(logind.await_held(0, 5000));
  EXPECT_EQ(watching.seen(), (std::vector<PowerChange>{PowerChange::sleep, PowerChange::shutdown}));
  EXPECT_EQ(watching.held_during(), (std::vector<std::size_t>{1, 1}));
}

TEST(LogindPower, StopEndsTheRunAndReleasesTheInhibitor) {
  PrivateBus bus;
  REQUIRE_BUS(bus);
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  LogindPowerNotices notices("tolvaran-agent", "a test", bus.address());
  {
    Watching watching(notices, logind);
    ASSERT_TRUE(watching.opened());
    ASSERT_TRUE(await([&] { return logind.inhibitors_held() == 1; }));
  }
  EXPECT_TRUE(logind.await_held(0, 5000));
  // A stop before the run is not lost either.
  LogindPowerNotices early("tolvaran-agent", "a test", bus.address());
  early.stop();
  ASSERT_TRUE(early.open());
  early.run([](PowerChange) {});
  EXPECT_FALSE(early.inhibiting());
}

TEST(LogindPower, WithoutLogindOrItsInhibitorOrABusThereAreNoNoticesAndNothingIsLogged) {
  log::Capture capture;
  PrivateBus bus;
  REQUIRE_BUS(bus);
  {
    LogindPowerNotices notices("tolvaran-agent", "a test", bus.address());
    EXPECT_FALSE(notices.open()) << "a bus without logind";
  }
  {
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    logind.refuse_inhibitors(true);
    LogindPowerNotices notices("tolvaran-agent", "a test", bus.address());
    EXPECT_FALSE(notices.open()) << "logind refuses the inhibitor";
    EXPECT_EQ(logind.inhibitors_given(), 0u);
  }
  test_support::TempDir dir;
  LogindPowerNotices nobus("tolvaran-agent", "a test", "unix:path=" + (dir.path() / "absent").string());
  EXPECT_FALSE(nobus.open());
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace tolvaran::platform
