// The probe set built alone on a fake view of the daemon: a plan adopted, a rebuild for a route
// given by the route follower, and the enrolment's end taking the unenrolled pool plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/config/settings.hpp"
#include "tolvaran/agent/daemon/probe_set/probe_set.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

namespace key = store::meta_key;

// A text that does not parse makes value() throw, so a mistyped address ends the test at once.
platform::IpAddr ip(std::string_view text) { return platform::IpAddr::parse(text).value(); }

// Everything but the gateway is fixed, so two routes from this helper differ exactly when their
// gateways do.
platform::Route eth(std::string_view gateway) {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, ip(gateway)};
}

// The daemon as the probe set sees it: a machine whose route and names the test sets, a spawner
// that records each start, a store, and a count of the restarts the legs were told of.
class FakeView final : public ProbeSetView {
 public:
  // The body runs after all members are initialised, so host_ can be used here although it is
  // declared last. A store that cannot be opened throws from value().
  explicit FakeView(const std::filesystem::path& dir)
      : store_(std::move(store::Store::open(dir / "history.db").value())) {
    machine_.route = eth("192.168.1.1");
    machine_.names["dns.google"] = {ip("8.8.8.8")};
    // The IPv6 address is listed first on purpose: a probe set that simply took the first answer
    // would fail the check for IPv4.
    machine_.names[host_] = {ip("2606:4700::6810:1"), ip("104.16.1.1")};
  }

  Machine& machine() override { return machine_; }
  ProbeSpawner& spawner() override { return spawner_; }
  store::Store& store() override { return store_; }
  // A fixed time, so the moment passed on with a restart can be compared exactly.
  double wall() override { return 1'700'000'000.0; }
  const std::string& speed_test_host() const override { return host_; }
  void probes_restarted(double at) override { restarts.push_back(at); }

  testing::FakeMachine machine_;
  testing::RecordingSpawner spawner_;
  std::vector<double> restarts;

 private:
  store::Store store_;
  std::string host_ = "speed.test.example";
};

// The default plan with only its version and pace replaced; the interval is given in milliseconds.
wire::ProbeConfig plan_v(std::uint64_t version, std::uint64_t interval_ms) {
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  plan.version = version;
  plan.probe_interval_ms = interval_ms;
  return plan;
}

class ProbeSetAloneTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Declared after dir because it opens its database inside that directory while it is being
  // constructed.
  FakeView view{dir.path()};
  ProbeSet probes;
};

TEST_F(ProbeSetAloneTest, AnAdoptedPlanGetsFreshSlotsAndSeriesAndIsBuiltOnTheRouteReadNow) {
  probes.restore(wire::ProbeConfig::default_plan(), false);
  const probe::SeriesRef old_router = probes.router_series();
  probes.apply(view, plan_v(4, 500));

  EXPECT_EQ(probes.plan().version, 4u);
  EXPECT_FALSE(probes.plan_confirmed()) << "adopting is not confirming";
  EXPECT_NE(probes.router_series(), old_router) << "the router's series starts afresh";
  EXPECT_EQ(view.restarts, std::vector<double>{1'700'000'000.0}) << "the legs restart with the plan";
  EXPECT_EQ(probes.route(), eth("192.168.1.1"));
  EXPECT_TRUE(probes.route_usable());
  ASSERT_TRUE(probes.router_probe());
  ASSERT_TRUE(view.spawner_.find("local"));
  // The plan says 500 ms and the spawner is given seconds, so the expected interval is 0.5.
  EXPECT_DOUBLE_EQ(view.spawner_.find("local")->interval, 0.5) << "the router at the plan's pace";
  EXPECT_EQ(probes.internet_slots().size(), probes.plan().internet.size());
  EXPECT_EQ(probes.content_host(), ip("104.16.1.1")) << "IPv4 first";

  probes.confirm(view.store());
  EXPECT_TRUE(probes.plan_confirmed());
  // Confirming also stores which agent version accepted the plan, under its own key.
  EXPECT_EQ(view.store().meta_get(key::probe_config_agent).value(), std::string(build::agent_version));
}

TEST_F(ProbeSetAloneTest, ARebuildForAGivenRouteProbesItsRouterAndARouteWithoutGatewayOnlyThePool) {
  probes.restore(wire::ProbeConfig::default_plan(), true);
  probes.rebuild(view, RouteAsk::given(eth("10.0.0.1")));
  EXPECT_EQ(probes.route(), eth("10.0.0.1")) << "the given route, not the one the machine reads";
  ASSERT_TRUE(view.spawner_.find("local"));
  EXPECT_EQ(view.spawner_.find("local")->address, "10.0.0.1");
  EXPECT_TRUE(probes.paired_probe());

  platform::Route no_gateway = eth("10.0.0.1");
  // The link stays the same and only the gateway goes, which is enough to make the route unusable
  // for the router and the pair.
  no_gateway.gateway.reset();
  probes.restart(view, RouteAsk::given(no_gateway));
  EXPECT_FALSE(probes.route_usable());
  EXPECT_FALSE(probes.router_probe());
  EXPECT_FALSE(probes.paired_probe());
  EXPECT_TRUE(probes.internet_slots()[0].handle) << "the internet pool still runs";
  // One entry after two builds: restart tells the legs, while the plain rebuild above does not.
  EXPECT_EQ(view.restarts.size(), 1u);
}

TEST_F(ProbeSetAloneTest, ForgettingTakesThePoolPlanUnconfirmedAndRebuildsOnlyWhenItDiffers) {
  config::AgentConfig config;
  const wire::ProbeConfig pool = probe_config_for_anchor(config);
  struct Case {
    const char* what;
    wire::ProbeConfig held;
    bool rebuilt;
  };
  // The first plan differs from the pool plan at least by its version 7; the second is the pool
  // plan itself. Both end on the pool plan, but only the first needs new probes.
  const Case cases[] = {
      {"a plan of the sink", plan_v(7, 1000), true},
      {"the pool plan already", pool, false},
  };
  for (const Case& c : cases) {
    ProbeSet set;
    // Restored as confirmed, so that the unconfirmed state checked below can only come from
    // forgetting.
    set.restore(c.held, true);
    // The view is shared by both rows, so the restarts of the first would otherwise be counted for
    // the second.
    view.restarts.clear();
    set.forget(view, pool);
    EXPECT_EQ(set.plan(), pool) << c.what;
    EXPECT_FALSE(set.plan_confirmed()) << c.what;
    EXPECT_EQ(!view.restarts.empty(), c.rebuilt) << c.what;
  }
}

}  // namespace
}  // namespace tolvaran::agent
