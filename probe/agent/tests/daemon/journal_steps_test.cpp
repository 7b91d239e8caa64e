// The daemon's journal steps on fake dependencies: the no-route event and its withdrawal on a
// pause.
#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/core/crypto.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

platform::Route eth() {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
}

class JournalStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    fakes.spawner = std::make_shared<testing::RecordingSpawner>();
    fakes.machine->route = eth();
    fakes.machine->followed = RouteSeen{true, eth()};
    auto made = Daemon::restore(config::AgentConfig{}, dir.path(), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray);
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    d->rebuild_probes(RouteAsk::now());
  }
  // Reads the journal back from the daemon's store. A failed read is recorded as a test failure,
  // and the loop then runs over an empty list instead of dereferencing the error.
  std::vector<store::Event> no_route_events() {
    auto got = d->store.events(100, 1e6, now + 100);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    for (const auto& e : got ? *got : std::vector<store::Event>{}) {
      if (e.kind == "no-route") out.push_back(e);
    }
    return out;
  }
  // Ticks every half second up to `until`, exclusive, and leaves `now` there. The argument is
  // taken by value, so a call with `now + 1` keeps the bound it had when called.
  void ticks_until(double until) {
    for (; now < until; now += 0.5) d->tick(now);
  }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  // Declared after the folder, the fakes and the tray, so it is destroyed before them.
  std::unique_ptr<Daemon> d;
  double now = 1'700'000'000.0;
};

TEST_F(JournalStepsTest, ARouteBackWithinFourSecondsOpensNoNoRouteEvent) {
  ticks_until(now + 1);
  fakes.machine->followed = RouteSeen{true, std::nullopt};
  // Ticks without a route run from 1.0 to 4.0 s after the start; the tick at 4.5 s sees it again,
  // 3.5 s after the loss.
  ticks_until(now + 3.5);
  fakes.machine->followed = RouteSeen{true, eth()};
  ticks_until(now + 2);
  EXPECT_TRUE(no_route_events().empty());
}

TEST_F(JournalStepsTest, ANoRouteEventOpenAcrossAPauseIsWithdrawnWithReasonZero) {
  ticks_until(now + 1);
  const double lost = now;
  fakes.machine->followed = RouteSeen{true, std::nullopt};
  // The last of these ticks comes 4.5 s after the loss, long enough for the event to open. It
  // still starts at the loss itself.
  ticks_until(now + 5);
  auto ev = no_route_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ts, static_cast<std::int64_t>(lost));
  EXPECT_FALSE(ev[0].ended_ts);

  tray->pause_until(now + 600);
  // The same `now` is ticked again with the pause set: one tick is enough to withdraw the event,
  // which gets an end time and a detail saying the true end is unknown.
  d->tick(now);
  ev = no_route_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].ended_ts);
  EXPECT_EQ(ev[0].detail,
            "No network · this computer had no connection to a router · the agent stopped measuring while this was "
            "open, so when it ended is not known");
  EXPECT_FALSE(d->no_route_event);
}

}  // namespace
}  // namespace tolvaran::agent
