// The view builder over a state folder of the test's own: what it gathers, what it asks the
// system, and that it changes nothing there.
#include "tolvaran/panel/view/build.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/history_rows.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/testing/fake_runner.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/platform/linux/vpn_server.hpp"
#include "tolvaran/core/testing/fake_host.hpp"
#include "tolvaran/panel/view/recent.hpp"
#include "tolvaran/panel/view/vpn_lookup.hpp"

namespace tolvaran::panel::view {
namespace {

namespace fs = std::filesystem;
using test_support::minute_at;
using test_support::put_file;
using test_support::TempDir;

// A whole number of seconds, so the casts to int64_t below lose nothing and differences from it
// compare exactly.
constexpr double now = 1700000000.0;

// Answers a set server and counts the questions.
class CountingVpnServer final : public platform::VpnServer {
 public:
  std::optional<platform::IpAddr> answer;
  std::atomic<int> asked{0};
  std::optional<platform::IpAddr> server() override {
    asked.fetch_add(1);
    return answer;
  }
};

// Tests write files into dir_ and then build from them. The time is passed in as a number, so a
// file stays as fresh as the test made it however long the run takes; only the lookup tests
// measure real time.
class ViewBuild : public ::testing::Test {
 protected:
  PanelView build_at(Range range, double at = now) { return build(paths(), range, at, System{vpn_, host_}); }
  Paths paths() const { return Paths{StateDir(dir_.path()), "Tolvaran"}; }
  fs::path dir() const { return dir_.path(); }

  void put_live(const live::LiveFile& f) { put_file(dir() / "live.json", f.to_json()); }
  // Started one second before `now`, so it counts as live. The interface and the exit together
  // form the tunnel's name "wg0@AMS", by which its minutes are picked from the history.
  live::LiveFile fresh_with_vpn() {
    live::LiveFile f = live::LiveFile::start(now - 1.0);
    f.vpn = live::LiveVpn{};
    f.vpn->sighting.iface = "wg0";
    f.vpn->exit = "AMS";
    return f;
  }
  // Opening creates the database when there is none. Callers keep the Store in an inner block so
  // that it is closed before the view reads the same file.
  Store history() {
    auto s = Store::open(dir() / "history.db");
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }

  TempDir dir_{"panel-build"};
  CountingVpnServer vpn_;
  platform::FakeHost host_;
};

TEST_F(ViewBuild, AnEmptyFolderGivesAWholeViewAndStaysEmpty) {
  // Minus three and a half hours: an offset that is no whole number of hours shows that the
  // seconds are passed on unrounded.
  host_.set_tz_offset(-12600);
  const PanelView v = build_at(Range::half_hour);
  EXPECT_EQ(v.headline, "The agent is not running on this machine");
  EXPECT_EQ(v.state, "unknown");
  EXPECT_TRUE(v.stale);
  EXPECT_EQ(v.tz_offset_s, -12600);
  EXPECT_EQ(v.brand, "Tolvaran");
  EXPECT_TRUE(v.chart.empty());
  EXPECT_EQ(vpn_.asked.load(), 0);
  EXPECT_TRUE(fs::is_empty(dir()));
  host_.set_tz_offset(std::nullopt);
  EXPECT_EQ(build_at(Range::day).tz_offset_s, 0);
}

TEST_F(ViewBuild, TheHistoryChartTakesTheRangesMinutes) {
  {
    Store s = history();
    // The rows sit on both edges of the hour: `from` and `now` are inside, one minute before and
    // one minute after are outside, so three of the five reach the chart.
    const auto from = static_cast<std::int64_t>(now) - 3600;
    MinuteRow edge = minute_at(from - 60);
    MinuteRow lossy = minute_at(from);
    // The legs' losses are weighted by their counts, and a leg without a loss adds none: 0.1 over
    // 3 local and nothing over 1 internet gives 0.1 * 3 / 4 = 0.075.
    lossy.local.count = 3;
    lossy.local.loss = 0.1;
    lossy.internet.count = 1;
    lossy.internet.loss.reset();
    lossy.vpn = wire::Vpn{};
    lossy.vpn->via = {"icmp-1"};
    MinuteRow silent = minute_at(from + 60);
    // With both counts at zero there is nothing to weigh, so the combined loss must be empty, not
    // 0. The losses of the single legs are still handed on as stored.
    silent.local.count = 0;
    silent.internet.count = 0;
    silent.local.loss = 0.5;
    silent.internet.loss = 0.25;
    MinuteRow last = minute_at(static_cast<std::int64_t>(now));
    MinuteRow later = minute_at(static_cast<std::int64_t>(now) + 60);
    for (const MinuteRow& m : {edge, lossy, silent, last, later}) ASSERT_TRUE(s.put_minute(m));
  }
  const PanelView v = build_at(Range::hour);
  ASSERT_EQ(v.chart.size(), 3u);
  EXPECT_EQ(v.chart[0].t, now - 3600);
  EXPECT_EQ(v.chart[0].loss, 0.075);
  EXPECT_TRUE(v.chart[0].vpn);
  EXPECT_EQ(v.chart[0].local_loss, 0.1);
  EXPECT_FALSE(v.chart[0].total_loss);
  EXPECT_FALSE(v.chart[1].loss);
  EXPECT_FALSE(v.chart[1].local);
  EXPECT_EQ(v.chart[1].local_loss, 0.5);
  EXPECT_EQ(v.chart[1].total_loss, 0.25);
  EXPECT_EQ(v.chart[2].t, now);
  EXPECT_EQ(v.chart[2].total, 18.25);
  EXPECT_EQ(v.bucket_seconds, 60u);
  // The live ranges draw from the recent points only.
  EXPECT_TRUE(build_at(Range::half_hour).chart.empty());
}

TEST_F(ViewBuild, RecentPointsOfTheWindow) {
  RecentFile file;
  // Points lie close to each edge. The half hour takes -1800 but not -1805; the five minutes take
  // -303 but not -305, so that window reaches slightly past its 300 s. The point one second ahead
  // of `now` belongs to neither.
  for (double t : {now - 1805.0, now - 1800.0, now - 305.0, now - 303.0, now - 5.0, now + 1.0}) {
    RecentPoint p;
    p.t = t;
    file.points.push_back(p);
  }
  put_file(dir() / "recent.json", file.to_json());
  auto times = [](const std::vector<RecentPoint>& points) {
    std::vector<double> out;
    for (const RecentPoint& p : points) out.push_back(p.t - now);
    return out;
  };
  const PanelView five = build_at(Range::five_minutes);
  EXPECT_EQ(times(five.chart), (std::vector<double>{-303.0, -5.0}));
  // The spark's window is the five minutes' own.
  EXPECT_EQ(window_points(read_recent(StateDir(dir())), 300.0, now), five.chart);
  const PanelView half = build_at(Range::half_hour);
  EXPECT_EQ(times(half.chart), (std::vector<double>{-1800.0, -305.0, -303.0, -5.0}));
  // A missing recent file arrives as nullopt and gives no points, without being an error.
  EXPECT_EQ(times(window_points(std::nullopt, 300.0, now)), std::vector<double>{});
}

TEST_F(ViewBuild, TheTunnelsBaselineAndServerOnlyWithALiveTunnel) {
  {
    Store s = history();
    // One row a minute from 60 to 1800 s before `now`, each on "wg0" and without an exit.
    for (int i = 0; i < 30; ++i) {
      MinuteRow m = minute_at(static_cast<std::int64_t>(now) - 60 * (i + 1));
      m.vpn = wire::Vpn{};
      m.vpn->iface = "wg0";
      m.vpn->via = {"icmp-1"};
      ASSERT_TRUE(s.put_minute(m));
    }
  }
  vpn_.answer = platform::IpAddr::parse("203.0.113.7");
  const std::string note = "VPN server 203.0.113.7, as NetworkManager names it.";

  // A live file without a tunnel comes first, with the answer already set: the note stays away
  // because nobody asks, not because there is nothing to say.
  put_live(live::LiveFile::start(now - 1.0));
  PanelView v = build_at(Range::half_hour);
  EXPECT_EQ(vpn_.asked.load(), 0);
  EXPECT_EQ(std::ranges::count(v.notes, note), 0);

  put_live(fresh_with_vpn());
  v = build_at(Range::half_hour);
  // One build puts one question, however the view uses the answer.
  EXPECT_EQ(vpn_.asked.load(), 1);
  EXPECT_EQ(std::ranges::count(v.notes, note), 1);

  // The thirty minutes give the tunnel its level, whether the day's chart read them or not.
  const System system{vpn_, host_};
  const SummaryInput half = gather(paths(), Range::half_hour, now, system);
  ASSERT_TRUE(half.vpn_baseline);
  EXPECT_EQ(half.vpn_baseline->minutes, 30u);
  EXPECT_EQ(gather(paths(), Range::day, now, system).vpn_baseline, half.vpn_baseline);
  EXPECT_EQ(gather(paths(), Range::hour, now, system).vpn_baseline, half.vpn_baseline);
  // Half an hour on, the rows are 1860 to 3600 s old and all thirty still count. A day on, even
  // the newest is 86460 s old, past the 86400 s of a day, so there is no baseline.
  EXPECT_EQ(gather(paths(), Range::day, now + 1800, system).vpn_baseline->minutes, 30u);
  EXPECT_FALSE(gather(paths(), Range::day, now + 86400, system).vpn_baseline);

  // The history's minutes carry no exit, so they are the live tunnel's "wg0@AMS".
  std::vector<MinuteRow> rows;
  for (int i = 0; i < 3; ++i) {
    MinuteRow m = minute_at(100 + i);
    m.vpn = wire::Vpn{};
    // Gives wg0, wg1, wg0; the third row then gets the exit FRA, and a row without a tunnel
    // follows.
    m.vpn->iface = i == 1 ? "wg1" : "wg0";
    rows.push_back(m);
  }
  rows[2].network->public_addr = wire::PublicAddr{"198.51.100.1", std::nullopt, "FRA"};
  rows.push_back(minute_at(200));  // no tunnel
  const Stats far = rows[0].far_leg();
  // Row 0 names no exit and so passes as AMS; row 2 names FRA and is left out. Asked for plain
  // "wg0", the interface alone decides and both count.
  EXPECT_EQ(tunnel_values(rows, "wg0@AMS"), (std::vector<double>{*far.p50}));
  EXPECT_EQ(tunnel_values(rows, "wg0").size(), 2u);
}

TEST_F(ViewBuild, ASlowLookupEndsAtItsDeadline) {
  put_file(dir() / "nmcli", "#!/bin/sh\nsleep 5\n");
  ASSERT_EQ(::chmod((dir() / "nmcli").c_str(), 0700), 0);
  put_live(fresh_with_vpn());
  // A real runner and the system clock, because the deadline has to end a real process. Asked
  // directly, without VpnLookupBesideLoop, this server makes the build wait for it.
  platform::NmcliVpnServer slow(system_runner(), clock::system(), (dir() / "nmcli").string());
  const auto start = std::chrono::steady_clock::now();
  const PanelView v = build(paths(), Range::half_hour, now, System{slow, host_});
  // The tool sleeps 5 s, so a build done within 2.5 s cannot have waited for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  for (const std::string& n : v.notes) EXPECT_EQ(n.find("VPN server"), std::string::npos) << n;

  // Without a live tunnel the tool is never run.
  FakeRunner runner;
  platform::NmcliVpnServer counted(runner, clock::system());
  put_live(live::LiveFile::start(now - 1.0));
  build(paths(), Range::half_hour, now, System{counted, host_});
  EXPECT_TRUE(runner.calls().empty());
}

// Answers a set server, each question held until the test lets it through.
class HeldVpnServer final : public platform::VpnServer {
 public:
  std::optional<platform::IpAddr> server() override {
    std::unique_lock lock(mutex_);
    // Counted and announced before the wait, so await_started can return while the question is
    // still held. The wait gives up the mutex, which lets the test call hold() and answer()
    // meanwhile.
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    // Read after the wait, so an answer replaced while a question is held is the one that question
    // gives.
    return answer_;
  }
  void hold(bool on) {
    const std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  void answer(std::optional<platform::IpAddr> a) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  // Waits (up to 10 s) until `n` questions have been asked.
  bool await_started(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  int started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Held from the start, so the first question stays open until the test releases it.
  bool hold_ = true;
  int started_ = 0;
  std::optional<platform::IpAddr> answer_;
};

// Waits in real time (up to 10 s) until the lookup has finished `n` questions.
bool await_finished(const VpnLookupBesideLoop& lookup, std::uint64_t n) {
  // Uses the steady clock, since a ManualSource moves only when the test moves it and would never
  // reach the limit.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lookup.finished() < n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(VpnLookupBesideLoop, AnswersAtOnceFromTheNewestAnswerAndAsksOneAtATime) {
  clock::ManualSource clocks(now, 0);
  HeldVpnServer system;
  const auto a = platform::IpAddr::parse("10.8.0.1");
  const auto b = platform::IpAddr::parse("2001:db8::1");
  system.answer(a);
  // Declared after `system` and `clocks`, and so destroyed before them: its worker may be using
  // both until it has ended.
  VpnLookupBesideLoop lookup(system, clocks);

  // The system's answer is held: the lookup gives none at once, and asks no second time while the
  // first question is open.
  EXPECT_EQ(lookup.server(), std::nullopt);
  ASSERT_TRUE(system.await_started(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup.server(), std::nullopt);
  // The three further calls found a question open and started none of their own.
  EXPECT_EQ(system.started(), 1);

  // Once answered, the answer is given; that question starts the next one, held again.
  system.hold(false);
  // This wait must stand between the two hold() calls: held again too soon, the worker could wake
  // to find hold_ set and stay in the first question. The second hold() must then come before
  // server(), which starts the next question.
  ASSERT_TRUE(await_finished(lookup, 1));
  system.hold(true);
  EXPECT_EQ(lookup.server(), a);
  ASSERT_TRUE(system.await_started(2));
  // Exactly the time an answer is kept, which still counts; one second more and it is gone.
  clocks.advance(vpn_answer_kept);
  EXPECT_EQ(lookup.server(), a) << "still within its time";
  // Too old while the next question is still open: none rather than a server of long ago.
  clocks.advance(std::chrono::seconds(1));
  EXPECT_EQ(lookup.server(), std::nullopt);
  EXPECT_EQ(system.started(), 2);

  // Set before the release, so the second question, open all along, comes back with b.
  system.answer(b);
  system.hold(false);
  ASSERT_TRUE(await_finished(lookup, 2));
  // This call may start another question, which nothing holds any longer, so the destructor's wait
  // can end.
  EXPECT_EQ(lookup.server(), b);
  // The destructor waits for a question in flight and ends the worker.
}

TEST_F(ViewBuild, ASlowToolDoesNotHoldThePollAndItsAnswerComesWithTheNext) {
  // A stand-in nmcli that lists an active VPN at once and names its gateway a second later.
  put_file(dir() / "nmcli",
           "#!/bin/sh\n"
           "case \"$*\" in\n"
           "  *VPN.GATEWAY*) sleep 1; echo 'VPN.GATEWAY:10.8.0.1' ;;\n"
           "  *) echo 'c0ffee-uuid:vpn' ;;\n"
           "esac\n");
  ASSERT_EQ(::chmod((dir() / "nmcli").c_str(), 0700), 0);
  put_live(fresh_with_vpn());
  // The lookup stands between the build and the real tool, so the tool's second is spent on the
  // lookup's worker and not in the build.
  platform::NmcliVpnServer tool(system_runner(), clock::system(), (dir() / "nmcli").string());
  VpnLookupBesideLoop lookup(tool, clock::system());
  const System system{lookup, host_};
  const std::string note = "VPN server 10.8.0.1, as NetworkManager names it.";
  auto has_note = [&](const PanelView& v) { return std::ranges::find(v.notes, note) != v.notes.end(); };

  const auto start = std::chrono::steady_clock::now();
  const PanelView first = build(paths(), Range::half_hour, now, system);
  // Generous: the poll reads a few small files; the tool alone takes a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_FALSE(has_note(first));

  ASSERT_TRUE(await_finished(lookup, 1));
  // Same `now` and same live file as the first build: only the finished lookup can account for the
  // note.
  const PanelView next = build(paths(), Range::half_hour, now, system);
  EXPECT_TRUE(has_note(next)) << "the newest answer names the server";
}

TEST_F(ViewBuild, EventsRecentLinesAndTheBandChange) {
  {
    Store s = history();
    const auto t = static_cast<std::int64_t>(now);
    ASSERT_TRUE(s.put_away(t - 7200, t - 7000, ""));
    auto band = s.open_event(t - 3600, EventKind::band_change, Severity::warn, {}, "Moved to 2.4 GHz (channel 6)");
    ASSERT_TRUE(band);
    // Closed ten seconds after it was opened, which is where the "10 s" in the band change's text
    // comes from. The three events after it stay open.
    ASSERT_TRUE(s.close_event(*band, t - 3590));
    ASSERT_TRUE(s.open_event(t - 1000, EventKind::rate_drop, Severity::warn, {}, ""));
    ASSERT_TRUE(s.open_event(t - 100, EventKind::roam, Severity::info, {}, ""));
    ASSERT_TRUE(s.open_event(t - 50, EventKind::outage, OpenSeverity("bad"), EventLeg::local, ""));
  }
  put_live(live::LiveFile::start(now - 1.0));
  const SummaryInput in = gather(paths(), Range::five_minutes, now, System{vpn_, host_});
  // The change ended 3590 s before `now`, far outside the five minutes asked for, so it is found
  // independently of the range.
  ASSERT_TRUE(in.band_change);
  EXPECT_EQ(*in.band_change, (NewestBandChange{"Moved to 2.4 GHz (channel 6) \u00B7 10 s", static_cast<std::int64_t>(now) - 3600, 1}));
  ASSERT_EQ(in.recent_events.size(), 2u);
  EXPECT_EQ(in.recent_events[0].kind, "outage");
  ASSERT_TRUE(in.reliability);
  EXPECT_EQ(in.reliability->events, in.reliability->outages + in.reliability->disruptions);
  const PanelView v = build_at(Range::five_minutes);
  // The range's lines, newest first, the first three of them.
  ASSERT_EQ(v.events.size(), 3u);
  // The stored texts are empty, so the view supplies the sentences from the event's kind and, for
  // the outage, its local leg.
  EXPECT_EQ(v.events[0].text, "The router was unreachable");
  EXPECT_EQ(v.events[1].text, "Reassociated");
  EXPECT_EQ(v.events[2].kind, "rate-drop");  // still open, so in every window
}

TEST_F(ViewBuild, ReadingTheHistoryChangesNothing) {
  { Store s = history(); ASSERT_TRUE(s.put_minute(minute_at(static_cast<std::int64_t>(now) - 60))); }
  // Checked before the build, so that a log file found afterwards can only come from the reading.
  // SQLite keeps -wal and -shm files beside a database in write-ahead mode, and even a reader can
  // create them.
  ASSERT_FALSE(fs::exists(dir() / "history.db-wal"));
  struct stat before {};
  ASSERT_EQ(::stat((dir() / "history.db").c_str(), &before), 0);
  const PanelView v = build_at(Range::hour);
  EXPECT_EQ(v.chart.size(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat((dir() / "history.db").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Compared to the nanosecond, because a write within the same second would leave tv_sec
  // unchanged.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(dir() / "history.db-wal"));
  EXPECT_FALSE(fs::exists(dir() / "history.db-shm"));
  EXPECT_TRUE(open_history(StateDir(dir())));
  // The database has to go first, as create_symlink fails on a name that exists. The link then
  // leads to a device instead of a database, and open_history must give nothing for it.
  fs::remove(dir() / "history.db");
  fs::create_symlink("/dev/null", dir() / "history.db");
  EXPECT_FALSE(open_history(StateDir(dir())));
}

}  // namespace
}  // namespace tolvaran::panel::view
