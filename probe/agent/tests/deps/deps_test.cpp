/*
 * Exercises the following of the default route and its egresses, the time limit on name lookups,
 * the user agent strings and the system machine's answers. A follower's route and snapshot change
 * only when it makes a pass, so the cases set up the reader and the targets first, then run a
 * pass, then look. Clocks moved by hand decide when a refresh or a limit is reached. The exception
 * is the network namespace case, which runs the follower's own thread on real clocks against the
 * kernel. The hanging lookup also uses a real helper thread, which has to be released before
 * lookups work again.
 */
#include "tolvaran/agent/deps/deps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/probe_netns.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/agent/deps/route_follow.hpp"
#include "tolvaran/core/platform/linux/routes.hpp"
#include "tolvaran/core/testing/fake_routes.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using platform::IpAddr;
using platform::Route;

Route eth(std::optional<IpAddr> gateway) {
  return Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, gateway};
}

// The `known` flag keeps two empty answers apart: before a pass nothing has been read, after it
// the machine is known to have no default route. The snapshot exists from the first pass on, with
// generation 1, even when there is no gateway to record.
TEST(RouteFollower, ReadsNotYetKnownAndNoSnapshotBeforeTheFirstPass) {
  platform::FakeRouteReader reader;
  reader.set_default_route(std::nullopt);
  clock::ManualSource follower_clocks(1000, 0);
  RouteFollower follower(reader, follower_clocks);
  EXPECT_EQ(follower.route(), RouteSeen{});
  EXPECT_FALSE(follower.snapshot());

  follower.pass();
  EXPECT_EQ(follower.route(), (RouteSeen{true, std::nullopt})) << "after a read, no default route";
  ASSERT_TRUE(follower.snapshot());
  EXPECT_EQ(follower.snapshot()->generation, 1u);
  EXPECT_FALSE(follower.snapshot()->gateway);
}

TEST(RouteFollower, EachPassRecordsTheRouteAndTheEgressTowardsTheGatewayAndEveryTarget) {
  platform::FakeRouteReader reader;
  const IpAddr gw = IpAddr::v4(192, 168, 1, 1);
  const IpAddr far = IpAddr::v4(198, 51, 100, 7);
  // No egress is set for this address in the reader, so the pass has to cope with a target it gets
  // no answer for.
  const IpAddr unknown = IpAddr::v4(203, 0, 113, 9);
  reader.set_default_route(eth(gw));
  const vpn::Egress to_gw{"eth0", 2, std::nullopt, std::nullopt};
  const vpn::Egress through_tunnel{"wg0", 5, std::nullopt, vpn::TunnelType::wireguard};
  reader.set_egress(gw, to_gw);
  reader.set_egress(far, through_tunnel);
  clock::ManualSource follower_clocks(1000, 0);
  RouteFollower follower(reader, follower_clocks);
  follower.set_targets({FollowTarget{"cf", far}, FollowTarget{"edge:isp", unknown}});
  follower.pass();
  // The second pass raises the generation to 2 and replaces the targets' entries; they stay two
  // and do not pile up.
  follower.pass();

  EXPECT_EQ(follower.route(), (RouteSeen{true, eth(gw)}));
  auto snap = follower.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->generation, 2u);
  EXPECT_EQ(snap->gateway, to_gw);
  ASSERT_EQ(snap->targets.size(), 2u);
  ASSERT_NE(snap->egress_of("cf", far), nullptr);
  EXPECT_EQ(*snap->egress_of("cf", far), through_tunnel);
  // The result has two levels: a null pointer means the pair is not a target, while a pointer to
  // an empty value means it was asked for and no egress was found.
  ASSERT_NE(snap->egress_of("edge:isp", unknown), nullptr);
  EXPECT_FALSE(*snap->egress_of("edge:isp", unknown));
  // The name and the address must both match: `far` was recorded, but under "cf".
  EXPECT_EQ(snap->egress_of("content", far), nullptr);

  // A route without a gateway: no gateway egress.
  reader.set_default_route(eth(std::nullopt));
  // An emptied target list takes effect at the next pass, which leaves nothing of the old targets
  // in the snapshot.
  follower.set_targets({});
  follower.pass();
  EXPECT_FALSE(follower.snapshot()->gateway);
  EXPECT_TRUE(follower.snapshot()->targets.empty());
}

// With a watch, a look that finds nothing announced, the same targets and a recent read reads
// nothing; each of the three reasons alone brings a read, and without a watch every look reads.
TEST(RouteFollower, ReadsAgainOnlyAfterAnAnnouncementATargetChangeOrTheRefresh) {
  platform::FakeRouteReader reader;
  const IpAddr gw = IpAddr::v4(192, 168, 1, 1);
  const IpAddr far = IpAddr::v4(198, 51, 100, 7);
  reader.set_default_route(eth(gw));
  platform::FakeRouteChanges changes;
  clock::ManualSource clocks(1000, 0);
  RouteFollower follower(reader, clocks, &changes);
  follower.set_targets({FollowTarget{"cf", far}});

  EXPECT_TRUE(follower.pass_if_changed()) << "the first look reads";
  EXPECT_EQ(reader.default_route_reads(), 1);
  clocks.advance(std::chrono::seconds(1));
  EXPECT_FALSE(follower.pass_if_changed());
  follower.set_targets({FollowTarget{"cf", far}});
  // Targets are compared by content, so setting an equal list again does not cause a read.
  EXPECT_FALSE(follower.pass_if_changed()) << "the same targets again are no change";
  EXPECT_EQ(reader.default_route_reads(), 1);

  reader.set_default_route(eth(IpAddr::v4(192, 168, 1, 254)));
  changes.announce();
  EXPECT_TRUE(follower.pass_if_changed());
  EXPECT_EQ(follower.route(), (RouteSeen{true, eth(IpAddr::v4(192, 168, 1, 254))}));
  // One pass uses up the announcement; otherwise each later look would read again.
  EXPECT_FALSE(follower.pass_if_changed());

  follower.set_targets({FollowTarget{"cf", far}, FollowTarget{"edge:isp", gw}});
  EXPECT_TRUE(follower.pass_if_changed());
  ASSERT_TRUE(follower.snapshot());
  EXPECT_EQ(follower.snapshot()->targets.size(), 2u);

  // The refresh counts from the last read, here the one for the new target, and the clock has not
  // moved since. One second short of it nothing is read; at exactly the refresh the read comes.
  clocks.advance(RouteFollower::refresh - std::chrono::seconds(1));
  EXPECT_FALSE(follower.pass_if_changed());
  clocks.advance(std::chrono::seconds(1));
  EXPECT_TRUE(follower.pass_if_changed()) << "a read at least every " << RouteFollower::refresh.count() << " s";
  // The four reads are the first look, the announcement, the new target and the refresh.
  EXPECT_EQ(reader.default_route_reads(), 4);

  // Without a watch nothing could tell this follower of a change, so it reads at each look, even
  // with the clock standing still.
  RouteFollower unwatched(reader, clocks);
  EXPECT_TRUE(unwatched.pass_if_changed());
  EXPECT_TRUE(unwatched.pass_if_changed());
}

TEST(RouteFollower, AThreadThatCannotStartIsLoggedOnceAndReadingsStayNotYetKnown) {
  log::Capture capture;
  platform::FakeRouteReader reader;
  clock::ManualSource follower_clocks(1000, 0);
  RouteFollower follower(reader, follower_clocks);
  int tries = 0;
  // Refuses without running the body, so no pass is ever made. The count shows that a second
  // `start` does not try again after a failure.
  const ThreadStarter refuse = [&](std::string_view name, ThreadBody) -> std::expected<void, ThreadError> {
    ++tries;
    EXPECT_EQ(name, "route-follow");
    return std::unexpected(ThreadError{"no threads left"});
  };
  follower.start(refuse);
  follower.start(refuse);
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(capture.sink().contains(
      "route follower: no thread for it (no threads left); routes are read at rebuilds only", "tolvaran_agent::deps"));
  EXPECT_FALSE(follower.route().known);
}

// The real reader and the kernel's announcements in a namespace of the test's own: a veth pair
// with a default route over it. Only an announcement makes the follower read again within the
// refresh, so a new route seen in time proves the watch.
TEST(RouteFollowerNetns, SeesANewDefaultRouteWithinTwoSeconds) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    using testing::ip;
    if (!ip(f, {"link", "add", "tv0", "type", "veth", "peer", "name", "tv1"})) return;
    // The address and the link state come before the route: the kernel accepts a gateway only if
    // it can be reached directly over an interface that is up. Both ends of a veth pair must be up
    // for either to have a carrier.
    ip(f, {"addr", "add", "10.77.0.1/24", "dev", "tv0"});
    ip(f, {"link", "set", "tv0", "up"});
    ip(f, {"link", "set", "tv1", "up"});
    if (!ip(f, {"route", "add", "default", "via", "10.77.0.2", "dev", "tv0"})) return;
    // Let go on purpose: its thread runs until this child process ends.
    auto* reader = new platform::LinuxRouteReader();
    auto* changes = new platform::LinuxRouteChanges();
    // The thread's own pace is what is tested here: the real clocks.
    auto* follower = new RouteFollower(*reader, clock::system(), changes);
    follower->start();
    // Polls every 20 ms and returns as soon as the wanted gateway shows, so the limit is spent in
    // full only on failure.
    auto gateway_is = [&](const IpAddr& want, std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        RouteSeen seen = follower->route();
        if (seen.known && seen.route && seen.route->gateway == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    f.check(gateway_is(IpAddr::v4(10, 77, 0, 2), std::chrono::seconds(3)), "the first route was not seen");
    ip(f, {"route", "replace", "default", "via", "10.77.0.3", "dev", "tv0"});
    // This limit has to stay below the follower's refresh, or a routine read could pass for an
    // announcement.
    f.check(gateway_is(IpAddr::v4(10, 77, 0, 3), std::chrono::seconds(2)),
            "the new default route was not seen within 2 s");
    auto snap = follower->snapshot();
    // The thread sets its own number of passes, so only a lower bound can be checked.
    f.check(snap && snap->generation >= 1, "no snapshot");
  });
}

// The clock stands still here, so the limit cannot run out and the helper's answer decides the
// result. An error does not block the next call: the same failing name is looked up twice in a
// row.
TEST(BoundedLookup, PassesTheAnswerOrTheErrorOn) {
  clock::ManualSource clocks(1000, 0);
  BoundedLookup ok(
      [](const std::string& name) -> probe::dns::LookupResult {
        if (name == "bad.example") return std::unexpected(probe::dns::LookupError{"no such name"});
        return std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 1)};
      },
      clocks);
  EXPECT_EQ(ok("good.example"), (std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 1)}));
  ASSERT_FALSE(ok("bad.example"));
  EXPECT_EQ(ok("bad.example").error().text(), "no such name");
}

TEST(BoundedLookup, AHangingLookupFailsInTimeAndNoSecondHelperStartsWhileItHangs) {
  clock::ManualSource clocks(1000, 0);
  // Lets the wait for the answer move the manual clock on, so the two second limit passes without
  // two real seconds.
  clocks.jump_on_wait(true);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int helpers = 0;
  // Counts the helpers but still starts them, since the lookup must really hang on another thread.
  const ThreadStarter counting = [&](std::string_view name, ThreadBody body) {
    ++helpers;
    return start_detached(name, std::move(body));
  };
  BoundedLookup lookup(
      [&](const std::string&) -> probe::dns::LookupResult {
        // The helper uses this test's local mutex, condition and flag by reference, so it has to
        // be let go before they are destroyed.
        std::unique_lock hold(m);
        cv.wait(hold, [&] { return release; });
        return std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 1)};
      },
      clocks, BoundedLookup::default_limit, counting);
  const auto before = clocks.mono();
  auto first = lookup("hangs.example");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "the lookup of hangs.example gave no answer in 2 s");
  // The limit is 2 s; the other half second is leeway for the waiting steps.
  EXPECT_LE(clocks.mono() - before, std::chrono::milliseconds(2500));
  // A different name is refused too: one hanging helper blocks lookups of all names, so they
  // cannot add up threads.
  auto second = lookup("other.example");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "a name lookup of an earlier turn has not ended yet");
  EXPECT_EQ(helpers, 1);

  {
    // The flag changes under the mutex, so the helper cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard hold(m);
    release = true;
  }
  cv.notify_all();
  // Once the helper has ended, lookups run again; the answer wakes the wait.
  clocks.jump_on_wait(false);
  // Real time, because the helper is a real thread whose end the manual clock cannot bring about.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::expected<std::vector<IpAddr>, MachineError> later = std::unexpected(MachineError{});
  while (!later && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A call made before the helper has ended gets the "earlier turn" error again, hence the
    // retries.
    later = lookup("later.example");
  }
  EXPECT_TRUE(later);
}

// The two strings differ in that only the transfer one names the architecture. The expected text
// is built from the build constants, so a new version needs no change here.
TEST(Deps, UserAgentsCarryTheBuildWords) {
  EXPECT_EQ(probe_user_agent(), "tolvaran-agent/" + std::string(build::agent_version) + " (" +
                                    std::string(build::os) + ")");
  EXPECT_EQ(transfer_user_agent(), "tolvaran-agent/" + std::string(build::agent_version) + " (" +
                                       std::string(build::os) + "; " + std::string(build::arch) + ")");
}

TEST(Deps, TheSystemMachineReadsNoWifiOffAWifiRouteAndNoStation) {
  platform::FakeRouteReader reader;
  clock::ManualSource follower_clocks(1000, 0);
  RouteFollower follower(reader, follower_clocks);
  clock::ManualSource clocks(0, 0);
  // Only fills a constructor argument; none of the answers checked below concern the cost of a
  // path.
  struct NoCost final : platform::PathCost {
    void start() override {}
    platform::Metered metered() override { return platform::Metered::undetermined; }
  } cost;
  SystemMachine machine(reader, follower, cost, BoundedLookup(probe::dns::Lookup{}, clocks));
  EXPECT_FALSE(machine.wifi_link(eth(IpAddr::v4(10, 0, 0, 1))));
  EXPECT_FALSE(machine.station(eth(IpAddr::v4(10, 0, 0, 1))));
  reader.set_default_route(eth(std::nullopt));
  // The follower has made no pass before this call, so the answer cannot be a route it had stored.
  auto route = machine.default_route();
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, eth(std::nullopt));
}

}  // namespace
}  // namespace tolvaran::agent
