// The away periods on their own, over a fake view of the daemon that records what it is told: an
// absence recorded and the rest of the daemon told in order, and the heartbeat across clock steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/away/away_periods.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

constexpr double t0 = 1'700'000'000.0;

class FakeAwayView final : public AwayView {
 public:
  FakeAwayView(store::Store& store, fs::path dir) : store_(store), dir_(std::move(dir)) {}

  std::vector<std::string> told;

  store::Store& store() override { return store_; }
  StateDir state_dir() const override { return StateDir(dir_); }
  bool enrolled() const override { return true; }
  std::int64_t queue_days() const override { return 7; }
  void end_watching(double from, double to) override { told.push_back(fmt::format("end {} {}", from - t0, to - t0)); }
  void back_at(double now) override { told.push_back(fmt::format("back {}", now - t0)); }

 private:
  store::Store& store_;
  fs::path dir_;
};

class AwayPeriodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
    view.emplace(*store, dir.path());
  }
  // The last heartbeat written; none before the first.
  std::optional<double> heartbeat() {
    auto got = store->meta_get(store::meta_key::last_alive);
    if (!got || !*got) return std::nullopt;
    return std::stod(**got);
  }

  TempDir dir;
  std::optional<store::Store> store;
  std::optional<FakeAwayView> view;
};

TEST_F(AwayPeriodsTest, AnAbsenceIsStoredAndTheDaemonToldToForgetAndEndWatchingInThatOrder) {
  AwayPeriods away;
  away.restore(t0, std::nullopt);
  // An hour asleep without an announcement: the wall and awake clocks both moved an hour.
  away.step(*view, std::nullopt, t0 + 3600.0, 3600.0);
  EXPECT_EQ(view->told, (std::vector<std::string>{"back 3600", "end 0 3600"}));
  auto rows = store->events(10, 1e10, 4e9);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "away");
  auto lines = store->queue_peek(10);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_FALSE(away.watching_resumed(t0 + 3659.0)) << "connection events wait 60 s after a return";
  EXPECT_TRUE(away.watching_resumed(t0 + 3660.0));
}

TEST_F(AwayPeriodsTest, TheHeartbeatKeepsItsTenSecondsAcrossAClockStepEitherWay) {
  for (const double step : {3600.0, -3600.0}) {
    AwayPeriods away;
    away.restore(std::nullopt, std::nullopt);
    away.resume_watching(t0);
    away.step(*view, std::nullopt, t0, 0.0);
    ASSERT_EQ(heartbeat(), t0);

    // The wall clock is set just after t0: the times kept move with it.
    away.shift_wall(WallShift{step});
    EXPECT_EQ(away.watching_since(), t0 + step) << step;
    for (double t = 2.0; t < 10.0; t += 2.0) away.step(*view, std::nullopt, t0 + step + t, t);
    EXPECT_EQ(heartbeat(), t0) << step << ": not due before 10 s";
    away.step(*view, std::nullopt, t0 + step + 10.0, 10.0);
    EXPECT_EQ(heartbeat(), t0 + step + 10.0) << step;
    EXPECT_TRUE(view->told.empty()) << "a clock step is no absence";
  }
}

}  // namespace
}  // namespace tolvaran::agent
