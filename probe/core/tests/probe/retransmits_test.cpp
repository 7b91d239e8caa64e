#include "tolvaran/core/probe/retransmits.hpp"

#include <gtest/gtest.h>

namespace tolvaran::probe {
namespace {

using J = Retransmits::Judgement;

// A history of `n` connects of `ms`, one a second ending at `at`.
Retransmits with(std::size_t n, double ms, double at = 1000.0) {
  Retransmits r;
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(r.observe(at - static_cast<double>(n - 1 - i), ms), J::as_reply);
  return r;
}

TEST(Retransmits, ASlowTimeIsJudgedAgainstTheMedianOfRecentOnes) {
  struct Case {
    const char* name;
    std::size_t history;   // fast connects before
    double history_ms;
    double ms;             // the observed time
    J want;
    bool recorded;
  };
  const Case cases[] = {
      {"900 ms above a 20 ms baseline of eight", 8, 20.0, 1050.0, J::as_loss, false},
      {"with seven recent times there is no baseline", 7, 20.0, 1050.0, J::unjudged, true},
      {"below baseline + 900", 8, 100.0, 950.0, J::as_reply, true},
      {"exactly baseline + 900", 8, 100.0, 1000.0, J::as_loss, false},
      {"under 900 ms needs no baseline", 0, 0.0, 899.99, J::as_reply, true},
      {"900 ms without history", 0, 0.0, 900.0, J::unjudged, true},
  };
  for (const Case& c : cases) {
    Retransmits r = with(c.history, c.history_ms);
    const std::size_t before = r.entries().size();
    EXPECT_EQ(r.observe(1001.0, c.ms), c.want) << c.name;
    EXPECT_EQ(r.entries().size(), before + (c.recorded ? 1 : 0)) << c.name;
    if (c.recorded) {
      EXPECT_EQ(r.entries().back(), (Retransmits::Entry{1001.0, c.ms})) << c.name;
    }
  }
}

TEST(Retransmits, TheBaselineIsTheMedianOfTheLast300Seconds) {
  Retransmits r;
  // Two old times that fall out of the window, then eight recent ones.
  r.observe(0.0, 500.0);
  r.observe(1.0, 500.0);
  for (double ms : {10.0, 30.0, 20.0, 40.0, 50.0, 60.0, 70.0, 80.0}) r.observe(300.0, ms);
  // At 300 s all ten lie within 300 s: the median of 10…80 and two 500s is (50 + 60) / 2.
  EXPECT_EQ(r.baseline_ms(300.0), 55.0);
  // At 300.5 s the one at 0 s is more than 300 s old and no longer counts: the middle of nine.
  EXPECT_EQ(r.baseline_ms(300.5), 50.0);
  // Recording drops pairs from the front once they are more than 300 s older than the new one.
  r.observe(301.5, 10.0);
  EXPECT_EQ(r.entries().front(), (Retransmits::Entry{300.0, 10.0}));
  EXPECT_EQ(r.entries().size(), 9u);
  EXPECT_EQ(r.baseline_ms(301.5), 40.0);
}

TEST(Retransmits, KeepsTheNewest1024) {
  Retransmits r;
  for (int i = 0; i < 1100; ++i) r.observe(1000.0 + i * 0.25, static_cast<double>(i % 50));
  ASSERT_EQ(r.entries().size(), 1024u);
  EXPECT_EQ(r.entries().front().at, 1000.0 + 76 * 0.25);
  EXPECT_EQ(r.entries().back().at, 1000.0 + 1099 * 0.25);
}

}  // namespace
}  // namespace tolvaran::probe
