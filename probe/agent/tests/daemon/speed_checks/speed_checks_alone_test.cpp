// The speed checks built alone on a fake view of the daemon: what waits, is due or ended keeps its
// time left across a wall-clock step, and a traced public address is handed over only while the
// network stands.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "support/daemon_test_peer.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/speed_checks/speed_checks.hpp"

namespace tolvaran::agent {
namespace {

using probe::content::ContentTest;

// The daemon as the checks see it: a usable Ethernet route on one network, no outage, quiet.
class FakeView final : public SpeedCheckView {
 public:
  explicit FakeView(const std::filesystem::path& dir) : store_(std::move(store::Store::open(dir / "history.db").value())) {
    // 600 minutes are 36,000 s, while the farthest look in these tests is 3600 + 1800 = 5400 s
    // after the start.
    cfg.interval_min = 600;  // no check is due by the interval in these tests
    net.fingerprint = "net-a";
  }

  store::Store& store() override { return store_; }
  const wire::ContentCheckCfg& plan() const override { return cfg; }
  bool paused() const override { return false; }
  bool outage() const override { return false; }
  const std::optional<platform::Route>& route() const override { return route_; }
  bool route_usable() const override { return true; }
  bool all_sends_refused() const override { return false; }
  std::optional<double> watching_since() const override { return std::nullopt; }
  // The default of 0.0 lies far in the past and counts as quiet; a case sets it to the time of a
  // step to make the machine busy.
  double busy_since() const override { return busy; }
  // Ignores both times it is given, so a case holds the link unsettled for as long as it likes.
  bool link_settled(double, double) const override { return settled; }
  platform::Metered path_cost() override { return platform::Metered::no; }
  std::optional<wire::Network> network() const override { return net; }
  bool identity_pending() const override { return pending; }
  std::optional<std::string> tunnel_in_use() const override { return std::nullopt; }
  std::optional<std::string> vpn_identity() const override { return std::nullopt; }
  std::optional<std::uint32_t> band_mhz() const override { return std::nullopt; }
  std::optional<double> last_band_change(double) override { return std::nullopt; }
  SpeedCheckContext context(double, bool asked) const override { return {std::nullopt, std::nullopt, asked}; }
  std::vector<std::vector<Sample>> internet_samples(double, double) const override { return {}; }
  // Records each handover, so a test can check the fingerprint that came with the address as well
  // as whether there was a handover.
  void traced_address(const std::string& fingerprint, const wire::PublicAddr& addr) override {
    traced.emplace_back(fingerprint, addr.ip);
  }
  // Keeps the sending half, so the check counts as running until the test sends a result through
  // it. The number of senders is also the number of starts.
  std::pair<Receiver<ContentTest>, Progress> content_check(ContentPlan) override {
    auto [tx, rx] = one_shot<ContentTest>();
    senders.push_back(std::move(tx));
    return {std::move(rx), std::make_shared<std::atomic<std::uint8_t>>(0)};
  }
  const std::string& speed_test_host() const override { return host; }

  wire::ContentCheckCfg cfg = wire::default_content_check();
  wire::Network net;
  double busy = 0.0;
  bool settled = true;
  bool pending = false;
  std::string host = "speed.test.example";
  std::vector<Sender<ContentTest>> senders;
  std::vector<std::pair<std::string, std::string>> traced;

 private:
  store::Store store_;
  std::optional<platform::Route> route_ =
      platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
};

ContentTest succeeded(double started) {
  ContentTest t;
  t.down_mbps = 100.0;
  t.up_mbps = 10.0;
  t.started = started;
  t.finished = started + 8.0;
  t.ok = true;
  return t;
}

class SpeedChecksAloneTest : public ::testing::Test {
 public:  // the cases of the table reach the fixture from their lambdas
  // Declared first because the view and the checks are built from its path; members are destroyed
  // in reverse, so the folder also outlives the store opened in it.
  test_support::TempDir dir;
  FakeView view{dir.path()};
  SpeedChecks checks{StateDir(dir.path())};
  double t = 1'700'000'000.0;
};

// Each case starts a wait at `t`, the wall clock is set by `step`, and the case then looks just
// before and at the end of that wait on the new clock.
TEST_F(SpeedChecksAloneTest, AClockStepLeavesEachWaitWithTheTimeItHadLeft) {
  struct Case {
    std::string_view name;
    std::function<void(SpeedChecksAloneTest&)> start;
    // Runs the checks at `base` (t plus the step) + offsets and says what went wrong, if anything.
    std::function<void(SpeedChecksAloneTest&, double base)> after;
  };
  const Case cases[] = {
      {"a deferral for an unsettled link",
       [](SpeedChecksAloneTest& s) {
         // Stays false through the rest of the case, so the start at 600 s comes from the deferral
         // running out and not from the link settling.
         s.view.settled = false;
         // The interval makes nothing due here, so the case has to set the time itself.
         s.checks.due_at(s.t);
         s.checks.step(s.view, s.t);
         ASSERT_EQ(peer(s.checks).deferred_since(), s.t);
       },
       [](SpeedChecksAloneTest& s, double base) {
         s.checks.step(s.view, base + 599.0);
         EXPECT_FALSE(s.checks.running()) << "still deferred";
         s.checks.step(s.view, base + 600.0);
         EXPECT_TRUE(s.checks.running()) << "the deferral's 600 s are over";
       }},
      {"a wait for the own traffic",
       [](SpeedChecksAloneTest& s) {
         s.view.busy = s.t;
         s.checks.due_at(s.t);
         s.checks.step(s.view, s.t);
         ASSERT_EQ(peer(s.checks).busy_wait_since(), s.t);
       },
       [](SpeedChecksAloneTest& s, double base) {
         // The traffic is moved up to the time of the look. If it stayed at its old value, the
         // machine might count as quiet and the wait would end for another reason.
         s.view.busy = base + 1799.0;
         s.checks.step(s.view, base + 1799.0);
         EXPECT_TRUE(peer(s.checks).busy_wait_since()) << "still waiting";
         s.view.busy = base + 1800.0;
         s.checks.step(s.view, base + 1800.0);
         EXPECT_FALSE(peer(s.checks).busy_wait_since()) << "skipped after 1800 s of waiting";
         // The skip counts as an attempt, and its time is on the new clock.
         EXPECT_EQ(peer(s.checks).last_attempt(), base + 1800.0);
       }},
      {"a check due at a set time",
       [](SpeedChecksAloneTest& s) { s.checks.due_at(s.t + 300.0); },
       [](SpeedChecksAloneTest& s, double base) {
         s.checks.step(s.view, base + 299.0);
         EXPECT_FALSE(s.checks.running());
         s.checks.step(s.view, base + 300.0);
         EXPECT_TRUE(s.checks.running());
       }},
      {"an ended check's window",
       [](SpeedChecksAloneTest& s) {
         s.checks.due_at(s.t - 10.0);
         // Starts the check 10 s before `t`; the answer is taken at `t`. The window then runs from
         // the start to 3 s after the taking, t - 10 to t + 3, and not to the finish time in the
         // result, which is t - 2.
         s.checks.step(s.view, s.t - 10.0);
         ASSERT_EQ(s.view.senders.size(), 1u);
         s.view.senders[0].send(succeeded(s.t - 10.0));
         s.checks.step(s.view, s.t);
         ASSERT_EQ(s.checks.windows(s.t, 180.0), (std::vector<CheckWindow>{{s.t - 10.0, s.t + 3.0}}));
       },
       [](SpeedChecksAloneTest& s, double base) {
         // The age is counted from the window's end at base + 3: at base + 183 it is exactly 180 s
         // and still kept, at base + 183.5 it is 180.5 s and dropped.
         EXPECT_EQ(s.checks.windows(base + 183.0, 180.0), (std::vector<CheckWindow>{{base - 10.0, base + 3.0}}));
         EXPECT_TRUE(s.checks.windows(base + 183.5, 180.0).empty()) << "dropped once older than 180 s";
       }},
  };
  for (const double step : {3600.0, -3600.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} with a step of {:+.0f} s", c.name, step));
      // The view is shared by the cases, and earlier ones leave it unsettled, busy or with
      // senders, so it is put back before each start.
      view.senders.clear();
      view.settled = true;
      view.busy = 0.0;
      checks = SpeedChecks(StateDir(dir.path()));
      // Takes `t` as the last attempt, so that no regular check is due and each case starts from
      // its own wait.
      checks.restore(t);
      c.start(*this);
      // The shift has to come between the two halves: the wait begins on the old clock and is
      // looked at on the new one.
      checks.shift_wall(WallShift{step});
      c.after(*this, t + step);
    }
  }
}

TEST_F(SpeedChecksAloneTest, ATracedAddressIsHandedOverOnlyWhileTheNetworkStands) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    view.traced.clear();
    view.senders.clear();
    checks = SpeedChecks(StateDir(dir.path()));
    checks.due_at(t);
    checks.step(view, t);
    ASSERT_EQ(view.senders.size(), 1u);
    ContentTest result = succeeded(t);
    result.trace = wire::PublicAddr{};
    result.trace->ip = "203.0.113.9";
    // Set after the check has started, so it bears on taking the answer and not on the start.
    view.pending = pending;
    view.senders[0].send(std::move(result));
    checks.step(view, t + 10.0);
    if (pending) {
      EXPECT_TRUE(view.traced.empty()) << "a network identity waiting to be confirmed discards the check";
    } else {
      EXPECT_EQ(view.traced, (std::vector<std::pair<std::string, std::string>>{{"net-a", "203.0.113.9"}}));
    }
    // The checks are built anew for each round but the view and its store are not, so the second
    // round gets a later start time.
    t += 100.0;
  }
}

}  // namespace
}  // namespace tolvaran::agent
