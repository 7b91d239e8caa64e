// What the minute rows keep between minutes, on its own: the VPN a minute names after the tunnel
// went away, and the times kept across a clock step.
#include <gtest/gtest.h>

#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/minute_rows/minute_rows.hpp"

namespace tolvaran::agent {
namespace {

constexpr double t0 = 1'700'000'000.0;

TEST(MinuteRowsTest, AMinuteNamesTheLastVpnForSixtySecondsAfterItEnded) {
  MinuteRows rows;
  wire::Vpn vpn;
  vpn.iface = "wg0";
  EXPECT_FALSE(rows.recent_vpn(t0)) << "none ended yet";
  rows.vpn_ended(VpnInterval{vpn, t0 - 300.0, t0});
  struct Case {
    double at;
    bool named;
  };
  for (const Case& c : {Case{t0 - 1.0, false}, Case{t0, true}, Case{t0 + 60.0, true}, Case{t0 + 60.5, false}}) {
    const std::optional<wire::Vpn> got = rows.recent_vpn(c.at);
    EXPECT_EQ(got.has_value(), c.named) << c.at - t0;
    if (got) {
      EXPECT_EQ(got->iface, "wg0");
    }
  }
  rows.forget_vpn();
  EXPECT_FALSE(rows.recent_vpn(t0 + 1.0)) << "a gap in watching forgets it";
}

TEST(MinuteRowsTest, AClockStepMovesTheFiguresAndTrafficTimesButNotNever) {
  MinuteRows rows;
  rows.internet_figures(Stats{}, t0);
  peer(rows).busy_since(t0 - 10.0);
  rows.shift_wall(WallShift{-3600.0});
  ASSERT_TRUE(rows.internet());
  EXPECT_EQ(rows.internet()->at, t0 - 3600.0);
  EXPECT_EQ(rows.traffic().busy_since, t0 - 3610.0);
  EXPECT_FALSE(rows.traffic().first_counter_at) << "no reading yet";

  MinuteRows quiet;
  quiet.shift_wall(WallShift{3600.0});
  EXPECT_EQ(quiet.traffic().busy_since, 0.0) << "0 means never and stays";
  EXPECT_FALSE(quiet.internet());
}

}  // namespace
}  // namespace tolvaran::agent
