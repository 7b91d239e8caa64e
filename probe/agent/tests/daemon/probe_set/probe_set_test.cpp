// The probe set built for a route, plans offered by the sink and the bench's pacing, on fake
// dependencies: a machine that answers what the test set and a spawner that records each start.
#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
namespace key = store::meta_key;

// Throws on a text that is not an address, so a typing error in a test shows at once.
platform::IpAddr ip(std::string_view text) { return platform::IpAddr::parse(text).value(); }

// Sets only key, kind and target; the remaining fields, observed among them, keep their defaults
// unless a test changes them.
wire::InstrumentCfg instrument(std::string key, bench::Kind kind, std::string target) {
  wire::InstrumentCfg i;
  i.key = std::move(key);
  i.kind = kind;
  i.target = std::move(target);
  return i;
}

class ProbeSetTest : public ::testing::Test {
 protected:
  // The fakes must be filled before make() is called, because deps() hands them to the daemon. The
  // spawner is put in from the fixture's own pointer, so tests can read the recorded starts. Both
  // names list IPv6 first, which gives the preference for IPv4 something to prove.
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    fakes.spawner = spawner;
    fakes.machine->route = platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, ip("192.168.1.1")};
    fakes.machine->names["dns.google"] = {ip("2001:4860:4860::8888"), ip("8.8.8.8")};
    fakes.machine->names[std::string(config::AgentConfig::default_speed_test_host)] = {ip("2606:4700::6810:1"), ip("104.16.1.1")};
  }

  // Throws where a test would assert, because the fatal assertions of gtest can only be used in
  // functions that return void. Each call restores another daemon on the same directory.
  std::unique_ptr<Daemon> make() {
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray::TrayShared::make());
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  std::shared_ptr<testing::RecordingSpawner> spawner = std::make_shared<testing::RecordingSpawner>();
};

TEST_F(ProbeSetTest, ARouteWithAGatewayGetsTheRouterThePairAndEveryInstrument) {
  auto d = make();
  log::Capture capture;
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  ASSERT_TRUE(peer(d).probe_set().router_probe());
  ASSERT_TRUE(peer(d).probe_set().paired_probe());
  EXPECT_EQ(spawner->find("local")->address, "192.168.1.1");
  // The pair is one probe with two targets, so its address holds both: the router first, then the
  // internet side.
  EXPECT_EQ(spawner->find("pair")->address, "192.168.1.1 1.1.1.1");
  EXPECT_EQ(spawner->find("tcp-google")->address, "8.8.8.8:443") << "IPv4 first";
  for (const InstrumentSlot& slot : peer(d).probe_set().internet_slots()) EXPECT_TRUE(slot.handle) << slot.key();
  EXPECT_EQ(peer(d).probe_set().content_host(), ip("104.16.1.1"));
  // Five targets with the content host as the last one; the log line checked below counts four
  // internet instruments.
  ASSERT_EQ(fakes.machine->targets.size(), 5u);
  EXPECT_EQ(fakes.machine->targets.back(), (FollowTarget{"content", ip("104.16.1.1")}));
  EXPECT_TRUE(capture.sink().contains("probing: gateway Some(192.168.1.1) via eth0 (ethernet), 4 internet "
                                      "instrument(s), 0 edge"));
}

TEST_F(ProbeSetTest, TheRouterProbeFollowsTheTunnelFlagsAndThePlansIcmpSwitch) {
  struct Case {
    const char* what;
    bool via_tunnel, direct, icmp;
    bool refuse_icmp;  // no ICMP probe starts on this machine
    bool router, pinned;
    bool unprobed;  // the router is not measured because of the tunnel
  };
  // The router is probed when the plan allows ICMP, the route is plain or reaches it directly, and
  // the start succeeds. It is pinned to its link only behind a tunnel. Unprobed is set when the
  // plan asks for the router but the tunnel is in the way: the fifth row has it, while the last,
  // with the same refused start on a plain route, does not.
  const Case cases[] = {
      {"a plain route", false, false, true, false, true, false, false},
      {"through a tunnel, reached directly", true, true, true, false, true, true, false},
      {"through a tunnel only", true, false, true, false, false, false, true},
      {"the router not probed by plan", false, false, false, false, false, false, false},
      {"through a tunnel, the pin to its link failed", true, true, true, true, false, false, true},
      {"a plain route whose probes fail to start", false, false, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    auto d = make();
    peer(d).probe_set().set_router_route(c.via_tunnel, c.direct);
    wire::ProbeConfig plan = peer(d).probe_set().plan();
    plan.gateway.icmp = c.icmp;
    peer(d).probe_set().apply(*peer(d).probe_view(), plan);
    // Applying the plan has already started probes, so the record is emptied here and only the
    // rebuild below is judged.
    spawner->spawned.clear();
    // The spawner is shared by all rows; a refusal left from an earlier one would otherwise spoil
    // the rebuild of the next.
    spawner->refused.clear();
    if (c.refuse_icmp) spawner->refused.push_back(bench::Kind::icmp);
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
    EXPECT_EQ(peer(d).probe_set().router_probe().has_value(), c.router) << c.what;
    // The pair needs the router as one of its two ends, so it is expected exactly when the router
    // is.
    EXPECT_EQ(peer(d).probe_set().paired_probe().has_value(), c.router) << c.what;
    EXPECT_EQ(peer(d).probe_set().router_unprobed(), c.unprobed) << c.what;
    if (c.router) {
      EXPECT_EQ(spawner->find("local")->iface.has_value(), c.pinned) << c.what;
      EXPECT_EQ(spawner->find("pair")->iface.has_value(), c.pinned) << c.what;
    }
    // Slot 3 of the default plan is tcp-google, which neither the tunnel flags nor a refused ICMP
    // start may stop.
    EXPECT_TRUE(peer(d).probe_set().internet_slots()[3].handle) << c.what;
  }
}

TEST_F(ProbeSetTest, WithoutARouteOnlyTheInternetPoolRuns) {
  // Set before the daemon is made, so the route cannot be read at any point of the test.
  fakes.machine->route_error = "the routing table cannot be read";
  auto d = make();
  log::Capture capture;
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  EXPECT_FALSE(peer(d).probe_set().router_probe());
  EXPECT_FALSE(peer(d).probe_set().paired_probe());
  EXPECT_FALSE(peer(d).probe_set().route_usable());
  EXPECT_FALSE(peer(d).probe_set().router_unprobed()) << "no router to measure, not one left unmeasured";
  EXPECT_TRUE(peer(d).probe_set().internet_slots()[0].handle);
  EXPECT_TRUE(capture.sink().contains("route discovery: the routing table cannot be read"));
  EXPECT_TRUE(capture.sink().contains("no default route; measuring the internet pool only"));
  // The summary line belongs to a build with a route; without one, the message about the internet
  // pool takes its place.
  EXPECT_FALSE(capture.sink().contains("probing:"));
}

TEST_F(ProbeSetTest, APlanFailingWholeVettingStillRunsTheInstrumentsThatVetAlone) {
  // One name of the default plan no longer resolves, which is enough to fail the vetting of the
  // plan as a whole.
  fakes.machine->names.erase("dns.google");
  auto d = make();
  wire::ProbeConfig plan = peer(d).probe_set().plan();
  plan.edge = {instrument("isp-dns", bench::Kind::icmp, "10.0.0.53")};
  // Applied before the capture starts, so the messages checked below come from the rebuild alone.
  peer(d).probe_set().apply(*peer(d).probe_view(), plan);
  log::Capture capture;
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  EXPECT_TRUE(capture.sink().contains("; instruments that vet individually still run"));
  EXPECT_TRUE(capture.sink().contains("instrument tcp-google: dns.google does not resolve"));
  EXPECT_TRUE(capture.sink().contains("instrument tcp-google: not started (no vetted address for dns.google)"));
  EXPECT_TRUE(peer(d).probe_set().internet_slots()[0].handle);
  // Only the instrument whose name is missing stays without a handle; slot 0 in the same pool
  // runs.
  EXPECT_FALSE(peer(d).probe_set().internet_slots()[3].handle);
  ASSERT_TRUE(peer(d).probe_set().edge_slots()[0].handle) << "vetted beside the placeholder";
  EXPECT_EQ(spawner->find("isp-dns")->address, "10.0.0.53");
  // The placeholder serves the vetting only and must not reach the spawner as a probe.
  EXPECT_FALSE(spawner->find("_placeholder"));
}

TEST_F(ProbeSetTest, BenchedInstrumentsRunAtATenthOfTheirPace) {
  auto d = make();
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  plan.version = 3;
  // At 400 ms the ICMP pace is 0.4 s, while the TCP pace expected below is 1.0 s, so the two kinds
  // cannot be confused in the table.
  plan.probe_interval_ms = 400;
  // The first ICMP and the first TCP instrument are seated, and the second of each kind is
  // benched.
  plan.internet = {instrument("i1", bench::Kind::icmp, "1.1.1.1"), instrument("t1", bench::Kind::tcp, "1.0.0.1"),
                   instrument("i2", bench::Kind::icmp, "9.9.9.9"), instrument("t2", bench::Kind::tcp, "9.9.9.9"),
                   instrument("o2", bench::Kind::tcp, "9.9.9.10")};
  // An observed instrument takes no part in the bench, so o2 keeps the full TCP pace although two
  // TCP instruments come before it.
  plan.internet.back().observed = true;
  // Checked first, because a plan that fails validation would make the intervals below say nothing
  // about the bench.
  ASSERT_TRUE(plan.validate()) << plan.validate().error();
  peer(d).probe_set().apply(*peer(d).probe_view(), plan);
  // A plan keeps quic and http observed for now; slots of theirs that take part in the bench are
  // benched alike.
  std::vector<InstrumentSlot> more = instrument_slots(std::vector{
      instrument("q2", bench::Kind::quic, "9.9.9.9"), instrument("h2", bench::Kind::http, "dns.google")});
  // These slots are outside the plan, so nothing has vetted them; their addresses are supplied by
  // hand under each slot's key.
  wire::VettedTargets vetted;
  vetted.addresses["q2"] = {ip("9.9.9.9")};
  vetted.addresses["h2"] = {ip("8.8.8.8")};
  for (InstrumentSlot& slot : more) peer(d).probe_set().start_instrument(*spawner, slot, false, vetted);
  EXPECT_TRUE(more[1].phases) << "an http slot has its phase series";
  // Benched means ten times the interval: i2 goes from 0.4 to 4.0 s and t2 from 1.0 to 10.0 s. The
  // 600 s of h2 are likewise ten times a pace of 60 s.
  const std::pair<const char*, double> expected[] = {{"i1", 0.4}, {"t1", 1.0},  {"i2", 4.0},  {"t2", 10.0},
                                                     {"q2", 10.0}, {"h2", 600.0}, {"o2", 1.0}};
  for (const auto& [k, interval] : expected) {
    // Asserted before the interval is read, since the result of find is dereferenced on the next
    // line.
    ASSERT_TRUE(spawner->find(k)) << k;
    EXPECT_DOUBLE_EQ(spawner->find(k)->interval, interval) << k;
  }
}

TEST_F(ProbeSetTest, PlanOffers) {
  auto d = make();
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  wire::ProbeConfig v1 = peer(d).probe_set().plan();
  v1.version = 1;
  // Applying adopts version 1 without confirming it, which is the state the first offers below
  // start from.
  peer(d).probe_set().apply(*peer(d).probe_view(), v1);
  ASSERT_FALSE(peer(d).probe_set().plan_confirmed());
  log::Capture capture;
  // Taken after the setup, so a later count shows whether an offer started any probes.
  const std::size_t starts = spawner->spawned.size();

  wire::ProbeConfig v0 = v1;
  v0.version = 0;
  // The pace differs too, so this is a real change that is turned down for its version alone.
  v0.probe_interval_ms = 1000;
  peer(d).probe_set().take(*peer(d).probe_view(), v0);
  EXPECT_EQ(peer(d).probe_set().plan().version, 1u);
  EXPECT_TRUE(capture.sink().records().empty()) << "a lower version is ignored without a log";

  // The same plan offered again confirms the one held: the agent version is stored, but no plan is
  // written and no probe is started.
  peer(d).probe_set().take(*peer(d).probe_view(), v1);
  EXPECT_TRUE(peer(d).probe_set().plan_confirmed());
  EXPECT_EQ(peer(d).store().meta_get(key::probe_config_agent).value(), std::string(build::agent_version));
  EXPECT_FALSE(peer(d).store().meta_get(key::probe_config).value()) << "an identical plan is only confirmed";
  EXPECT_EQ(spawner->spawned.size(), starts);

  wire::ProbeConfig v2 = v1;
  v2.version = 2;
  v2.probe_interval_ms = 1000;
  // A higher version that validates is adopted in full: logged, stored as JSON and built.
  peer(d).probe_set().take(*peer(d).probe_view(), v2);
  EXPECT_TRUE(capture.sink().contains("probe config v1 -> v2"));
  EXPECT_EQ(peer(d).probe_set().plan(), v2);
  EXPECT_EQ(peer(d).store().meta_get(key::probe_config).value(), v2.to_json());
  EXPECT_GT(spawner->spawned.size(), starts) << "the probe set was rebuilt";

  wire::ProbeConfig invalid = v2;
  invalid.version = 3;
  // An interval of 1 ms fails validation. The version is higher than the one held, so only the
  // vetting of the content can keep this plan out.
  invalid.probe_interval_ms = 1;
  peer(d).probe_set().take(*peer(d).probe_view(), invalid);
  EXPECT_EQ(peer(d).probe_set().plan().version, 2u);
  EXPECT_TRUE(capture.sink().contains("sink sent an invalid probe config v3, keeping v2: "));
}

TEST_F(ProbeSetTest, TheBenchRepacesSeatedAndBenchedInstrumentsEveryMinute) {
  auto d = make();
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  const double now = 1'700'000'000.0;
  // The seated tcp-anchor loses every probe; tcp-cf answers well and takes its seat.
  for (int i = 0; i < 60; ++i) {
    peer(d).probe_set().internet_slots()[1].series->add(Sample{std::nullopt, now - 60 + i, false});
    peer(d).probe_set().internet_slots()[2].series->add(Sample{10.0, now - 60 + i, false});
    peer(d).probe_set().internet_slots()[0].series->add(Sample{10.0, now - 60 + i, false});
  }
  // Called directly with the time the samples lead up to, so the bench is judged without running
  // the daemon's loop.
  d->tick(now);
  // The interval is read from the control of the running handle: tcp-anchor drops to a tenth of
  // its pace, from 1 s to 10 s, and tcp-cf takes over the full one.
  EXPECT_DOUBLE_EQ(peer(d).probe_set().internet_slots()[1].handle->control().interval(), 10.0);
  EXPECT_DOUBLE_EQ(peer(d).probe_set().internet_slots()[2].handle->control().interval(), 1.0);
}

}  // namespace
}  // namespace tolvaran::agent
