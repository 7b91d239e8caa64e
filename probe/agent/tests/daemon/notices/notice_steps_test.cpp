// The daemon's notice steps on fake dependencies: the panel's file, an outage followed through
// the legs to the desktop, the notices after the live snapshot and their titles in live.json.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "store/history_rows.hpp"
#include "support/test_files.hpp"
#include "support/tray_snapshots.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
using Posted = std::vector<std::pair<std::string, std::string>>;

platform::Route eth() {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
}

// Each test gets a daemon restored from a fresh directory on fake dependencies and moves its clock
// by hand: tick() and notice_pass() take the time as an argument, so minutes of outage pass
// without any waiting.
class NoticeStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    fakes.spawner = std::make_shared<testing::RecordingSpawner>();
    fakes.machine->route = eth();
    fakes.machine->followed = RouteSeen{true, eth()};
    fakes.machine->mac = "00:11:22:33:44:55";
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray);
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    // run() adds samples ahead of its first tick, and samples() uses the router series and the
    // slots at once, so the probe set has to be built here.
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  }
  // One sample for the router and for every seated internet slot at `at`.
  void samples(std::optional<double> router, std::optional<double> internet, double at) {
    // An empty value stands for a lost reply: a run with `std::nullopt` for the internet is what
    // takes the far leg down.
    peer(d).probe_set().router_series()->add(Sample{router, at, false});
    const auto seated = peer(d).probe_set().bench().active_keys();
    for (const InstrumentSlot& slot : peer(d).probe_set().internet_slots()) {
      if (std::ranges::find(seated, slot.key()) != seated.end()) slot.series->add(Sample{internet, at, false});
    }
  }
  // Ticks every half second from `from` up to `to`, with a sample of each before each tick.
  void run(double from, double to, std::optional<double> router, std::optional<double> internet) {
    // `to` itself is left out, so a run that starts where the last one ended repeats no tick. Half
    // seconds are exact in a double of this size, which lets the tests compare times for equality.
    for (double t = from; t < to; t += 0.5) {
      samples(router, internet, t);
      d->tick(t);
    }
  }
  void write_panel_file(double t, bool outages) {
    const std::string text =
        fmt::format(R"({{"kind":"notices","t":{},"outages":{},"wifi":true,"quality":true}})", t, outages);
    ASSERT_TRUE(statefile::write_atomic(panel_file(), text, {.replace = true, .flush = false}));
  }
  std::filesystem::path panel_file() const { return dir.path() / "panel-notices.json"; }
  // A failed read and a key that was never stored both give "(none)".
  std::string meta(std::string_view key) {
    auto got = peer(d).store().meta_get(key);
    return got && *got ? **got : std::string("(none)");
  }
  // Unreadable text fails the test but still returns an empty LiveFile, because an ASSERT cannot
  // stand in a function that returns a value.
  live::LiveFile written() {
    std::ifstream in(dir.path() / "live.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto file = live::LiveFile::read(s.str());
    EXPECT_TRUE(file) << (file ? "" : file.error().text());
    return file ? *file : live::LiveFile{};
  }

  TempDir dir;
  // Must stay above `fakes`, which is built from it: members are initialized in the order they are
  // declared.
  double now = 1'700'000'000.0;
  testing::FakeDeps fakes{now};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  // Declared last so that the daemon is destroyed before the fakes and the directory it works on.
  std::unique_ptr<Daemon> d;
};

TEST_F(NoticeStepsTest, AStalePanelFileIsDeletedAndChangesNothingAFreshOneSetsAndStoresTheSwitches) {
  // One second past the 600 s a panel file stays valid, so its `false` for outages must not get
  // through.
  write_panel_file(now - 601, false);
  d->tick(now);
  EXPECT_FALSE(std::filesystem::exists(panel_file()));
  EXPECT_TRUE(peer(d).desktop_notices().switches().outages);
  // The refused file leaves no trace in the store either: the defaults in force are not written.
  EXPECT_EQ(meta("notices"), "(none)");

  log::Capture capture;
  write_panel_file(now + 1, false);
  d->tick(now + 2);
  EXPECT_FALSE(std::filesystem::exists(panel_file()));
  EXPECT_FALSE(peer(d).desktop_notices().switches().outages);
  EXPECT_TRUE(peer(d).desktop_notices().switches().wifi);
  EXPECT_EQ(meta("notices"), R"({"outages":false,"wifi":true,"quality":true})");
  EXPECT_TRUE(capture.sink().contains(
      R"(notification switches from the panel: {"outages":false,"wifi":true,"quality":true})"));
  EXPECT_EQ(written().notices, (live::NoticeSwitches{false, true, true}));
}

TEST_F(NoticeStepsTest, APanelFileThatIsAFifoNeverBlocksTheTickAndIsDeleted) {
  // Opening a FIFO for reading normally waits for a writer, and here none ever comes. A tick that
  // opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(panel_file().c_str(), 0600), 0);
  d->tick(now);
  EXPECT_FALSE(std::filesystem::exists(panel_file()));
  EXPECT_TRUE(peer(d).desktop_notices().switches().outages);
}

TEST_F(NoticeStepsTest, AThreeMinuteFarOutageIsToldAt120sAndAtItsEndAndTheLegNoticesStayInTheList) {
  run(now, now + 40, 2.0, 20.0);
  // The outage counts from the first lost sample, at 40 s, and not from the moment the leg is
  // judged down. At 150 s it is 110 s old, still short of the 120 s that allow a notice.
  run(now + 40, now + 150, 2.0, std::nullopt);
  ASSERT_TRUE(peer(d).current_outage()) << "the far leg is down";
  EXPECT_EQ(peer(d).current_outage()->since, now + 40);
  EXPECT_TRUE(fakes.notifier->posted().empty()) << "not before 120 s";
  // Crosses 40 + 120 = 160 s, the time the posted notice must carry.
  run(now + 150, now + 220, 2.0, std::nullopt);
  const std::string body = std::string(profile_texts(LegProfile::wan).outage_body);
  ASSERT_EQ(fakes.notifier->posted(), (Posted{{"No internet", body}}));
  EXPECT_DOUBLE_EQ(peer(peer(d).desktop_notices()).sent().back().at, now + 160);
  // The outage lasted from 40 s to 220 s. Wherever in these ten seconds its end is seen, 180 to
  // 190 s round to 3 min.
  run(now + 220, now + 230, 2.0, 20.0);
  EXPECT_EQ(fakes.notifier->posted(),
            (Posted{{"No internet", body}, {"No internet", body + " It was down for 3 min."}}));
  // The leg's own notices are listed, not posted; live.json shows the newest titles first.
  std::vector<std::string> titles;
  // This list runs oldest first: the leg's own notice, the posted one, the leg's recovery, the
  // posted recovery. live.json holds the same four in reverse.
  for (const SentNotice& n : peer(peer(d).desktop_notices()).sent()) titles.push_back(n.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"No internet", "No internet", "Internet recovered", "No internet"}));
  EXPECT_TRUE(peer(peer(d).desktop_notices()).sent().front().trouble);
  EXPECT_EQ(written().notifications, (std::vector<std::string>{"No internet", "Internet recovered", "No internet",
                                                               "No internet"}));
}

TEST_F(NoticeStepsTest, InternetProbesRefusedFifteenMinutesAreToldOnceAndTheRecordIsStored) {
  // The first tick settles the network key, which the blocked-probe record is filed under.
  d->tick(now);
  ASSERT_TRUE(peer(d).network_key());
  tray::TraySnapshot snap;
  snap.state = StateWord::ok;
  snap.internet_blocked = "sending is refused: Operation not permitted";
  // Calls the notice pass directly with a fixed snapshot. The first pass is at 2 s, so the fifteen
  // minutes are full at 902 s; the passes after that must add nothing.
  for (double t = now + 2; t <= now + 2000; t += 2.0) peer(d).notice_pass(t, snap);
  const auto& internet = notices::blocked_notice(daemon_meta::NoticeBlock::internet);
  EXPECT_EQ(fakes.notifier->posted(), (Posted{{internet.title, internet.body}}));
  ASSERT_EQ(peer(d).desktop_notices().told().size(), 1u);
  // The store must hold the same list as memory, or a restart would tell the block again.
  EXPECT_EQ(meta("blocked-notices"), daemon_meta::Told::list_to_json(peer(d).desktop_notices().told()));
  EXPECT_EQ(peer(d).desktop_notices().told()[0].at, now + 902);
}

TEST_F(NoticeStepsTest, ARestoredListOfEightyToldNoticesKeepsTheSixtyFourNewest) {
  // Stored out of order: the newest are the 64 with the highest times, wherever they stand.
  std::vector<daemon_meta::Told> stored;
  for (int i = 0; i < 80; ++i) {
    // 37 and 80 share no factor, so `n` takes each value from 0 to 79 once, in mixed order: 0, 37,
    // 74, 31 and so on.
    const int n = (i * 37) % 80;
    stored.push_back(daemon_meta::Told{daemon_meta::NoticeBlock::router, fmt::format("net-{}", n), now + n, false});
  }
  ASSERT_TRUE(peer(d).store().meta_set("blocked-notices", daemon_meta::Told::list_to_json(stored)));
  DesktopNotices restored(nullptr);
  restored.restore(peer(d).store());
  const auto& told = restored.told();
  ASSERT_EQ(told.size(), 64u);
  // Of the times 0 to 79 the 64 highest are 16 to 79, and they come back sorted oldest first.
  for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i].network, fmt::format("net-{}", i + 16));
}

TEST_F(NoticeStepsTest, SlowWifiHeld600sIsAlertedOnlyOnceAnHourOfThisNetworkIsWatched) {
  d->tick(now);
  ASSERT_TRUE(peer(d).network_record());
  const std::string network = peer(d).network_record()->fingerprint;
  // Stores one minute row per 60 s, both ends included. The ASSERT leaves just this lambda, not
  // the test.
  const auto watched = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t ts = from; ts <= to; ts += 60) {
      ASSERT_TRUE(peer(d).store().put_minute(test_support::minute_at(ts, network)));
    }
  };
  const auto t = static_cast<std::int64_t>(now);
  watched(t - 50 * 60, t);
  // The near leg holds most of the lag on Wi-Fi.
  const tray::TraySnapshot snap = test_support::degraded_snapshot(now, 30.0);
  double at = now + 2;
  // 900 s is well past the 600 s hold, so what still keeps the alert back is the watched time.
  for (; at <= now + 900; at += 2.0) peer(d).notice_pass(at, snap);
  EXPECT_TRUE(fakes.notifier->posted().empty()) << "50 minutes watched";
  // Ends one minute before the first batch begins, so the rows join up without storing a minute
  // twice.
  watched(t - 120 * 60, t - 51 * 60);
  // Goes on from the same `at`, since a gap between passes would start the hold again. The answer
  // about watched time is kept for 60 s, so 62 s are sure to include a new question.
  for (const double end = at + 62; at <= end; at += 2.0) peer(d).notice_pass(at, snap);
  EXPECT_EQ(fakes.notifier->posted(),
            (Posted{{"Your Wi-Fi is slowing things down", "The line past your router is fine."}}));
}

}  // namespace
}  // namespace tolvaran::agent
