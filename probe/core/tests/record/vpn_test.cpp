// The tunnel as the panel shows it: the VPN stop's caption, tunnel keys, the tunnel leg's own
// level and the colour of a figure against it, with the built-in table's words and thresholds.
#include "tolvaran/core/record/vpn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vpn = tolvaran::vpn;
using tolvaran::wire::Vpn;

namespace {

Vpn tunnel(vpn::Scope scope, std::size_t via, std::uint64_t probed) {
  // `via` gets as many distinct names as asked for, while `probed` is set on its own, so a test
  // can have 3 probes through the tunnel out of 5 measured.
  Vpn v;
  v.iface = "utun4";
  v.scope = scope;
  for (std::size_t i = 0; i < via; ++i) v.via.push_back("probe-" + std::to_string(i));
  v.probed = probed;
  return v;
}

// 1, 2, …, n, shuffled so the order given does not matter.
std::vector<double> one_to(int n) {
  // The largest figure goes in first, so ranks taken without sorting would be off: position 14 of
  // 30 holds 16 here, but 15 once sorted.
  std::vector<double> v;
  for (int i = n; i >= 1; --i) v.push_back(i);
  return v;
}

}  // namespace

TEST(VpnNodeDetail, SplitTunnelsCountTheirProbesElseTheInterfaceAndCountry) {
  const Vpn split = tunnel(vpn::Scope::partial, 3, 5);
  EXPECT_EQ(vpn::node_detail(split, std::nullopt), "partly \u00B7 3 of 5 probes");
  // A known country does not alter the caption of a split tunnel; the count of probes takes its
  // place.
  EXPECT_EQ(vpn::node_detail(split, "DE"), "partly \u00B7 3 of 5 probes");
  const Vpn full = tunnel(vpn::Scope::full, 5, 5);
  EXPECT_EQ(vpn::node_detail(full, "DE"), "utun4 \u00B7 DE");
  // An empty country counts as no country, so the caption does not end in a dangling separator.
  EXPECT_EQ(vpn::node_detail(full, ""), "utun4");
  EXPECT_EQ(vpn::node_detail(full, std::nullopt), "utun4");
}

TEST(VpnSameTunnel, AKeyWithoutAnExitMatchesAnyExitOfItsInterface) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The first two rows swap the sides, as the match must not depend on which key comes first. A
  // trailing `@` is an exit with an empty name: it differs from `FRA`, but still matches the bare
  // interface, which has no exit to compare.
  for (const Case& c : std::vector<Case>{{"utun4@FRA", "utun4", true},
                                         {"utun4", "utun4@FRA", true},
                                         {"utun4@FRA", "utun4@FRA", true},
                                         {"utun4@FRA", "utun4@AMS", false},
                                         {"utun4", "utun5", false},
                                         {"utun4@FRA", "utun5@FRA", false},
                                         {"utun4@", "utun4@FRA", false},
                                         {"utun4@", "utun4", true}}) {
    EXPECT_EQ(vpn::same_tunnel(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(VpnBaseline, NeedsThirtyFiniteFiguresAndTakesNearestRanks) {
  EXPECT_FALSE(vpn::baseline(one_to(29)));
  std::vector<double> with_gaps = one_to(29);
  with_gaps.push_back(std::nan(""));
  EXPECT_FALSE(vpn::baseline(with_gaps));
  // The list now has 31 entries, yet only 29 are finite. Counting entries before dropping the NaN
  // and the infinity would wrongly reach the minimum of 30.
  with_gaps.push_back(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(vpn::baseline(with_gaps));

  // Positions 14.5 and 26.1 of 0 … 29: the 15th smallest (ties to even) and the 27th.
  auto b = vpn::baseline(one_to(30));
  ASSERT_TRUE(b);
  // The second figure is the spread, not the upper rank itself: the 27th smallest is 27, and 27 −
  // 15 = 12. The third is the number of figures used.
  EXPECT_EQ(*b, (vpn::Baseline{15.0, 12.0, 30}));

  // Every figure alike: no spread.
  EXPECT_EQ(vpn::baseline(std::vector<double>(30, 42.0)), (vpn::Baseline{42.0, 0.0, 30}));
}

TEST(VpnTunnelBand, ExcessOverTheBaselineAndItsSpread) {
  const vpn::Baseline level{40.0, 5.0, 30};
  struct Case {
    std::optional<double> figure;
    bool down;
    std::optional<vpn::Baseline> level;
    vpn::TunnelBand band;
  };
  using B = vpn::TunnelBand;
  // With a level of 40 and a spread of 5, amber starts at an excess of 20 and red at 40, both
  // borders included: 59.9 is still plain and 79.9 still amber. Being down wins over any colour
  // and needs neither a figure nor a level. Without a level even 500 stays plain, as there is
  // nothing to compare it with, and so does a NaN.
  for (const Case& c : std::vector<Case>{{59.9, false, level, B::plain},
                                         {60.0, false, level, B::amber},
                                         {79.9, false, level, B::amber},
                                         {80.0, false, level, B::red},
                                         {80.0, true, level, B::down},
                                         {std::nullopt, true, std::nullopt, B::down},
                                         {std::nullopt, false, level, B::plain},
                                         {500.0, false, std::nullopt, B::plain},
                                         {std::nan(""), false, level, B::plain}}) {
    EXPECT_EQ(vpn::tunnel_band(c.figure, c.down, c.level), c.band)
        << (c.figure ? *c.figure : -1.0) << " down " << c.down;
  }
}
