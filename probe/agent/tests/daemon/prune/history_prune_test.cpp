// The hourly prune on its own, over a history in a temporary folder: how far back the upload queue
// reaches with and without an enrolment, the hourly cadence, and what a clock step does to it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/daemon_test_peer.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/prune/history_prune.hpp"

namespace tolvaran::agent {
namespace {

constexpr double t0 = 1'700'000'000.0;
constexpr std::int64_t day = 86400;

class HistoryPruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db.emplace(std::move(*opened));
  }
  // Queues one line measured `days_ago` days before t0.
  void queued_days_ago(std::int64_t days_ago) {
    const std::int64_t ts = static_cast<std::int64_t>(t0) - days_ago * day + 60;
    ASSERT_TRUE(db->queue_push(ts, fmt::format("{{\"d\":{}}}", days_ago)));
  }
  std::int64_t queued() { return db->queue_len().value_or(-1); }

  test_support::TempDir dir;
  std::optional<store::Store> db;
};

TEST_F(HistoryPruneTest, TheQueueReachesBackThreeDaysUnenrolledAndItsOwnDaysEnrolled) {
  struct Case {
    PruneTerms terms;
    std::int64_t kept;  // of lines 2, 4 and 6 days old
  };
  const Case cases[] = {
      {{.history_days = 7, .queue_days = 7, .enrolled = false}, 1},
      {{.history_days = 7, .queue_days = 7, .enrolled = true}, 3},
      {{.history_days = 7, .queue_days = 5, .enrolled = true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("enrolled {} with {} queue days", c.terms.enrolled, c.terms.queue_days));
    ASSERT_TRUE(db->queue_trim(0));
    for (const std::int64_t days : {2, 4, 6}) queued_days_ago(days);
    HistoryPrune prune;
    prune.step(*db, c.terms, t0);
    EXPECT_EQ(queued(), c.kept);
    EXPECT_EQ(peer(prune).last(), t0);
  }
}

TEST_F(HistoryPruneTest, ItPrunesOnceAnHourAndAClockStepKeepsTheTimeToTheNext) {
  const PruneTerms unenrolled{};
  for (const double step : {0.0, 3600.0, -3600.0}) {
    SCOPED_TRACE(fmt::format("a step of {:+.0f} s", step));
    ASSERT_TRUE(db->queue_trim(0));
    HistoryPrune prune;
    prune.step(*db, unenrolled, t0);
    prune.shift_wall(WallShift{step});
    // A line that the next prune drops: four days old at t0.
    queued_days_ago(4);
    prune.step(*db, unenrolled, t0 + step + 3599.0);
    EXPECT_EQ(queued(), 1) << "not yet an hour";
    prune.step(*db, unenrolled, t0 + step + 3600.0);
    EXPECT_EQ(queued(), 0);
  }
}

}  // namespace
}  // namespace tolvaran::agent
