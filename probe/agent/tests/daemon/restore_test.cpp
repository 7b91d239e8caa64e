// The daemon's restore from an empty or a used state directory, on fake dependencies.
#include <gtest/gtest.h>

#include <string>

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

using test_support::put_file;
using test_support::TempDir;
namespace fs = std::filesystem;
namespace key = store::meta_key;

// Restores daemons on a temporary state directory and checks what each takes over from the run
// before it. A test plants metadata, events, an identity or a departure file, calls make, and
// reads the parts of the new daemon through peer. Whatever restore is to read must be stored
// before make runs. The test's own connections and the daemon share one database file, so later
// changes can be checked from either side. The text here is what restore appends to the detail of
// an event left open.
constexpr std::string_view orphan_suffix =
    " · the agent stopped measuring while this was open, so when it ended is not known";

// One directory serves the whole test, so calling make repeatedly acts out successive runs of the
// agent on the same state.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    config.anchor = "9.9.9.9";
    // Below the 200 ms minimum on purpose, so the start values show the clamp.
    config.probe_interval_ms = 100;
  }

  // Throws instead of asserting, because gtest's fatal assertions work only in functions that
  // return void. An error from restore still ends the test as a failure, with its text.
  std::unique_ptr<Daemon> make() {
    auto made = Daemon::restore(config, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true), fakes.deps(),
                                tray::TrayShared::make());
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }
  // A connection of its own, as the previous run's.
  store::Store history() { return std::move(store::Store::open(dir.path() / "history.db").value()); }
  void set_meta(std::string_view k, std::string_view v) { ASSERT_TRUE(history().meta_set(k, v)); }

  TempDir dir;
  config::AgentConfig config;
  testing::FakeDeps fakes{1'700'000'000.0};
};

TEST_F(RestoreTest, AnEmptyStateDirectoryGivesTheStartValues) {
  auto d = make();
  EXPECT_FALSE(peer(d).enrolled());
  // With nothing stored, the plan is the one derived from the configured anchor, so the anchor
  // must turn up as the first internet target.
  EXPECT_EQ(peer(d).probe_set().plan(), probe_config_for_anchor(config));
  EXPECT_EQ(peer(d).probe_set().plan().probe_interval_ms, 200u) << "clamped to 200..=2000";
  ASSERT_FALSE(peer(d).probe_set().plan().internet.empty());
  EXPECT_EQ(peer(d).probe_set().plan().internet[0].target, "9.9.9.9");
  EXPECT_EQ(peer(peer(d).uploads()).limits(), (wire::UploadLimits{60, 2000, 1048576}));
  EXPECT_EQ(peer(peer(d).uploads()).batch_lines(), 2000u);
  EXPECT_FALSE(peer(peer(d).away_periods()).away_watch().last_alive());
  EXPECT_FALSE(peer(peer(d).away_periods()).away_watch().gasp_kind());
  EXPECT_FALSE(peer(peer(d).away_periods()).announced());
  EXPECT_EQ(peer(d).desktop_notices().switches(), (daemon_meta::NoticeSettings{true, true, true}));
  EXPECT_FALSE(peer(d).probe_set().plan_confirmed());
  EXPECT_FALSE(peer(d).uploads().incompatible());
  EXPECT_FALSE(peer(d).leaving().removal());
  EXPECT_TRUE(peer(d).desktop_notices().told().empty());
  EXPECT_EQ(peer(d).probe_set().internet_slots().size(), peer(d).probe_set().plan().internet.size());
  EXPECT_EQ(peer(d).probe_set().bench().instruments.size(), bench_entries(peer(d).probe_set().plan()).size());

  const double now = 1'700'000'000.0;
  const Cadences& c = peer(peer(d).tick_schedule()).cadences();
  // Each of these times must lie at least an hour back. One that started at the present moment
  // would hold up the first run of its work by a whole period after every start.
  for (double last : {peer(peer(d).enrolment()).last_reload(), peer(peer(d).leaving()).last_request_file(),
                      peer(peer(d).panel_connect()).last_request_file(),
                      peer(peer(d).agent_updates()).last_request_file(),
                      c.two_second, c.minute, c.bench, peer(peer(d).agent_updates()).last_check(),
                      peer(peer(d).history_prune()).last()}) {
    EXPECT_TRUE(due(now, last, 3600.0)) << last;
  }
  EXPECT_TRUE(due(now, peer(peer(d).uploads()).last_pass_at(), 3600.0));
}

// Each stored value is judged by itself: a bad one falls back without spoiling the rest, and
// restore still succeeds.
TEST_F(RestoreTest, StoredValuesThatFailTheirCheckGiveTheDefaults) {
  wire::ProbeConfig bad = wire::ProbeConfig::default_plan();
  bad.version = 7;
  bad.probe_interval_ms = 1;  // below every rule
  // Guards the test itself: if this plan were valid, falling back to the anchor's plan would prove
  // nothing.
  ASSERT_FALSE(bad.validate());
  set_meta(key::probe_config, bad.to_json());
  set_meta(key::upload_limits, R"({"interval_s":5,"max_lines":10,"max_body_bytes":70000})");
  // Names one switch of three. The other two stay on, so a partial record is merged with the
  // defaults, unlike the upload limits, which are dropped whole.
  set_meta(key::notices, R"({"wifi":false})");
  // The mark belongs to version 0.0.1 and not to the running agent, so the daemon does not start
  // as incompatible.
  set_meta(key::incompatible_agent_version, "0.0.1");
  set_meta(key::probe_config_agent, std::string(build::agent_version));
  // A leading plus sign is accepted and read as 3, while the "x" below is no number and counts as
  // 0.
  set_meta(key::upload_failures, "+3");
  set_meta(key::upload_dropped_lines, "x");
  // The two pairs form a chain: "a" leads to "b" and "b" to "c", so resolving "a" must follow both
  // links and give "c".
  set_meta(key::same_network, R"([["a","b"],["b","c"]])");

  auto d = make();
  EXPECT_EQ(peer(d).probe_set().plan(), probe_config_for_anchor(config));
  EXPECT_EQ(history().meta_get(key::probe_config).value(), bad.to_json()) << "the stored plan stays";
  EXPECT_EQ(peer(peer(d).uploads()).limits(), wire::UploadLimits{}) << "all three defaults, not only the interval";
  EXPECT_EQ(peer(d).desktop_notices().switches(), (daemon_meta::NoticeSettings{true, false, true}));
  EXPECT_FALSE(peer(d).uploads().incompatible());
  EXPECT_TRUE(peer(d).probe_set().plan_confirmed());
  EXPECT_EQ(peer(peer(d).uploads()).failures(), 3u);
  EXPECT_EQ(peer(peer(d).uploads()).dropped_lines(), 0u);
  EXPECT_EQ(peer(d).network_identity().resolve("a"), "c");

  set_meta(key::notices, "not json");
  EXPECT_EQ(peer(make()).desktop_notices().switches(), daemon_meta::NoticeSettings{});
}

TEST_F(RestoreTest, ADepartureFileIsReadWhenItIsARecordAndNeverRemoved) {
  struct Case {
    const char* what;
    std::string text;
    bool announced;
  };
  // The oversized row carries the same valid time and reason as the first one, so its length alone
  // makes it refused.
  const Case cases[] = {
      {"a sleep", R"({"at":1699999000.5,"why":"sleep"})", true},
      {"another why", R"({"at":1699999000.5,"why":"nap"})", false},
      {"over 4096 bytes", R"({"at":1699999000.5,"why":"sleep","pad":")" + std::string(5000, 'x') + "\"}", false},
      {"not JSON", "sleep", false},
  };
  for (const Case& c : cases) {
    put_file(dir.path() / "departure.json", c.text);
    auto d = make();
    EXPECT_EQ(peer(peer(d).away_periods()).announced().has_value(), c.announced) << c.what;
    EXPECT_EQ(peer(peer(d).away_periods()).away_watch().gasp_kind().has_value(), c.announced) << c.what;
    // Restore leaves the file in place whether or not it was accepted.
    EXPECT_TRUE(fs::exists(dir.path() / "departure.json")) << c.what;
  }
  auto d = make();
  put_file(dir.path() / "departure.json", cases[0].text);
  // The new daemon is built before the assignment destroys the old one, so for a moment both exist
  // on this directory.
  d = make();
  EXPECT_EQ(peer(peer(d).away_periods()).away_watch().gasp_kind(), away::GaspKind::sleep);
  EXPECT_EQ(peer(peer(d).away_periods()).away_watch().gasp_at(), 1699999000.5);
}

TEST_F(RestoreTest, EventsLeftOpenEndAtTheLastAliveTimeOrASecondAfterTheyBegan) {
  std::int64_t early_vpn = 0, late_vpn = 0, outage = 0;
  {
    // The block ends this connection's life before make opens the database for the daemon.
    store::Store s = history();
    early_vpn = s.open_event(900, EventKind::vpn, Severity::info, {}, "wg0").value();
    late_vpn = s.open_event(1005, EventKind::vpn, Severity::info, {}, "wg1").value();
    outage = s.open_event(900, EventKind::outage, OpenSeverity("major"), EventLeg::wan, "down").value();
    ASSERT_TRUE(s.meta_set(key::last_alive, "1000.75"));
  }
  log::Capture capture;
  auto d = make();
  const store::Event a = peer(d).store().event(early_vpn).value().value();
  // The last alive time of 1000.75 is cut to whole seconds. The event from 900 ends there, but the
  // one from 1005 began later and would end before its start, so it gets 1005 + 1 = 1006.
  EXPECT_EQ(a.ended_ts, 1000);
  EXPECT_EQ(a.detail, "wg0" + std::string(orphan_suffix));
  EXPECT_EQ(peer(d).store().event(late_vpn).value()->ended_ts, 1006);
  // An outage does not use the last alive time: it ends at 900 + 1 = 901, although the agent was
  // still alive at 1000.
  EXPECT_EQ(peer(d).store().event(outage).value()->ended_ts, 901);
  EXPECT_TRUE(capture.sink().contains("closed 2 event(s) a previous run left open", "tolvaran_agent::daemon"));
  // The away watch keeps the fraction that the event's end dropped.
  EXPECT_EQ(peer(peer(d).away_periods()).away_watch().last_alive(), 1000.75);
}

TEST_F(RestoreTest, WithoutALastAliveTimeEveryOpenEventEndsASecondAfterItBegan) {
  std::int64_t vpn = 0;
  {
    store::Store s = history();
    vpn = s.open_event(900, EventKind::vpn, Severity::info, {}, "wg0").value();
    // Text that is no number counts as no last alive time, which leaves one second after the start
    // as the only end to give.
    ASSERT_TRUE(s.meta_set(key::last_alive, "soon"));
  }
  auto d = make();
  EXPECT_EQ(peer(d).store().event(vpn).value()->ended_ts, 901);
  EXPECT_FALSE(peer(peer(d).away_periods()).away_watch().last_alive());
}

// A stored number that is no time ("inf", "nan", past 64-bit seconds) counts as absent: turned into
// whole seconds it would be an undefined conversion.
TEST_F(RestoreTest, ALastAliveThatIsNoTimeCountsAsAbsent) {
  for (const char* stored : {"inf", "-inf", "nan", "1e300"}) {
    SCOPED_TRACE(stored);
    std::int64_t vpn = 0;
    {
      store::Store s = history();
      vpn = s.open_event(900, EventKind::vpn, Severity::info, {}, "wg0").value();
      ASSERT_TRUE(s.meta_set(key::last_alive, stored));
      // The time of the last content check is read back as well, so it gets the same unusable text
      // and restore must cope with both.
      ASSERT_TRUE(s.meta_set(key::last_content_ts, stored));
    }
    auto d = make();
    EXPECT_EQ(peer(d).store().event(vpn).value()->ended_ts, 901);
    EXPECT_FALSE(peer(peer(d).away_periods()).away_watch().last_alive());
  }
}

TEST_F(RestoreTest, TheRemovalIsKeptWhileNotEnrolledAndDeletedWhenEnrolled) {
  const std::string removed = R"({"at":5,"reason":"owner","service":"Net Co"})";
  set_meta(key::removed, removed);
  auto d = make();
  ASSERT_TRUE(peer(d).leaving().removal());
  EXPECT_EQ(peer(d).leaving().removal()->at, 5);
  // The daemon goes first, so that the enrolment below is written while no daemon holds this
  // directory.
  d.reset();

  {
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->set_enrolment("dev-1", "https://sink.example"));
  }
  set_meta(key::upload_from_ts, "1699990000");
  d = make();
  EXPECT_TRUE(peer(d).enrolled());
  // Enrolling clears the removal both in memory and in the database; the last line of the test
  // checks that the stored value is gone as well.
  EXPECT_FALSE(peer(d).leaving().removal());
  EXPECT_EQ(peer(peer(d).uploads()).from_ts(), 1699990000);
  EXPECT_FALSE(peer(d).store().meta_get(key::removed).value());
}

TEST_F(RestoreTest, TheLastBandChangeIsReadAgainOnlyAfterAMinuteOrAWriteOfItsOwn) {
  auto d = make();
  const double now = 1'700'000'000.0;
  // This first look finds nothing, and that empty answer is what gets cached at `now`.
  EXPECT_FALSE(peer(d).last_band_change(now));
  // Written by another connection: this one's generation does not move, so the answer is cached.
  ASSERT_TRUE(history().open_event(1'699'999'000, EventKind::band_change, Severity::info, {}, "x"));
  EXPECT_FALSE(peer(d).last_band_change(now + 30.0));
  EXPECT_EQ(peer(d).last_band_change(now + 60.0), 1'699'999'000.0) << "60 s on it is read again";
  // Written through the daemon's own store, which moves its generation. The look one second later
  // therefore reads again, although the last reading is far less than a minute old.
  ASSERT_TRUE(peer(d).store().open_event(1'699'999'500, EventKind::band_change, Severity::info, {}, "y"));
  EXPECT_EQ(peer(d).last_band_change(now + 61.0), 1'699'999'500.0) << "its own write is seen at once";
}

}  // namespace
}  // namespace tolvaran::agent
