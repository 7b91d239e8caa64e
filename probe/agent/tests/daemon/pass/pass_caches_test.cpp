// What the two-second pass keeps, on its own: a store figure reused for 60 s unless this
// connection wrote, kept for the time it had left across a clock step, and the own-traffic level's
// "most" start.
#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/pass/pass_caches.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

constexpr double t0 = 1'700'000'000.0;

class PassCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    mine.emplace(std::move(*opened));
    auto other_opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(other_opened) << other_opened.error().text();
    other.emplace(std::move(*other_opened));
  }
  // A line queued by another connection: this connection's generation stays the same.
  void queue_elsewhere(std::int64_t ts) { ASSERT_TRUE(other->queue_push(ts, R"({"type":"event"})")); }

  TempDir dir;
  std::optional<store::Store> mine;
  std::optional<store::Store> other;
};

TEST_F(PassCachesTest, TheQueueLengthIsReusedForSixtySecondsAndAcrossAClockStepForWhatItHadLeft) {
  for (const double step : {0.0, 3600.0, -3600.0}) {
    PassCaches caches;
    const std::int64_t before = caches.queue_len(*mine, t0);
    queue_elsewhere(static_cast<std::int64_t>(t0));
    caches.shift_wall(WallShift{step});
    EXPECT_EQ(caches.queue_len(*mine, t0 + step + 59.5), before) << step << ": still fresh";
    EXPECT_EQ(caches.queue_len(*mine, t0 + step + 60.0), before + 1) << step << ": read again";
  }
}

TEST_F(PassCachesTest, ThisConnectionsOwnWriteIsSeenAtOnce) {
  PassCaches caches;
  const std::int64_t before = caches.queue_len(*mine, t0);
  ASSERT_TRUE(mine->queue_push(static_cast<std::int64_t>(t0), R"({"type":"event"})"));
  EXPECT_EQ(caches.queue_len(*mine, t0 + 1.0), before + 1);
}

TEST(PassCachesLevel, AMostLevelKeepsTheTimeItBegan) {
  PassCaches caches;
  auto level = [](score::OwnLevel l) {
    live::LiveOwnTraffic t;
    t.level = l;
    return t;
  };
  caches.own_level_is(level(score::OwnLevel::busy), t0);
  EXPECT_FALSE(caches.own_level()->most_since);
  caches.own_level_is(level(score::OwnLevel::most), t0 + 2.0);
  caches.own_level_is(level(score::OwnLevel::most), t0 + 4.0);
  EXPECT_EQ(caches.own_level()->most_since, t0 + 2.0);
  caches.own_level_is(std::nullopt, t0 + 6.0);
  caches.own_level_is(level(score::OwnLevel::most), t0 + 8.0);
  EXPECT_EQ(caches.own_level()->most_since, t0 + 8.0) << "a pause without a level starts it again";
}

}  // namespace
}  // namespace tolvaran::agent
