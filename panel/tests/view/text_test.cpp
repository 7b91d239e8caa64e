// The summary's short texts and the pillar record.
#include "tolvaran/panel/view/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvaran::panel::view {
namespace {

// These two feed the edge cases below, where a plain conversion to an integer would be undefined.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Durations are cut down while ages are rounded: 90 s is "1 min" long but "2 min ago". Ages change
// to hours at 5400 s, where 1.5 rounds to 2. Infinity is held at the largest 64-bit integer, and
// negative or NaN input counts as zero.
TEST(PanelText, DurationsAndAges) {
  const struct {
    double seconds;
    const char* duration;
    const char* age;
  } cases[] = {
      {-5, "0 s", "just now"},         {nan, "0 s", "just now"},         {59.9, "59 s", "just now"},
      {60, "1 min", "just now"},       {89, "1 min", "just now"},        {90, "1 min", "2 min ago"},
      {3599, "59 min", "60 min ago"},  {3600, "1 h", "60 min ago"},      {3660, "1 h 1 min", "61 min ago"},
      {5399, "1 h 29 min", "90 min ago"}, {5400, "1 h 30 min", "2 h ago"}, {7199, "1 h 59 min", "2 h ago"},
      {inf, "2562047788015215 h 30 min", "9223372036854775807 h ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_text(c.seconds), c.duration) << c.seconds;
    EXPECT_EQ(age_text(c.seconds), c.age) << c.seconds;
  }
}

// A limit belongs to the worse shade, so exactly 10 warns. The decimals of a ping follow the value
// before rounding, which is why 9.96 reads "10.0 ms" and not "10 ms".
TEST(PanelText, LevelsMillisecondsAndRates) {
  EXPECT_EQ(level_shade(std::nullopt), Shade::none);
  EXPECT_EQ(level_shade(9.99), Shade::ok);
  EXPECT_EQ(level_shade(10), Shade::warn);
  EXPECT_EQ(level_shade(29.99), Shade::warn);
  EXPECT_EQ(level_shade(30), Shade::bad);
  EXPECT_EQ(level_shade(nan), Shade::bad);

  EXPECT_EQ(ms_text(4.31), "4.3 ms");
  EXPECT_EQ(ms_text(9.96), "10.0 ms");
  EXPECT_EQ(ms_text(12.4), "12 ms");

  EXPECT_EQ(rate_text("{mbps} Mbps down", 12.34), "12.3 Mbps down");
  EXPECT_EQ(rate_text("{mbps} / {mbps}", 1), "1.0 / 1.0");
  EXPECT_EQ(rate_text("{mbps} Mbps", 80.06, 0.726), "80.1 Mbps (73%)");
}

// The shade is taken from the raw score and not from the rounded value shown: 79.5 shows 80 but
// only warns, and 49.9 shows 50 but is bad.
TEST(PanelText, PillarsGradeAsTheIndexBands) {
  const struct {
    double score;
    std::int64_t value;
    const char* band;
  } cases[] = {
      {100, 100, "ok"}, {90, 90, "ok"},   {89.99, 90, "ok"},  {80, 80, "ok"},   {79.5, 80, "warn"},
      {70, 70, "warn"}, {50, 50, "warn"}, {49.9, 50, "bad"},  {-3, -3, "bad"},  {nan, 0, "bad"},
      {1e300, std::numeric_limits<std::int64_t>::max(), "ok"},
  };
  for (const auto& c : cases) {
    const Pillar p = pillar("Speed", c.score, "no check yet");
    EXPECT_EQ(p.value, c.value) << c.score;
    EXPECT_EQ(word(p.band), c.band) << c.score;
    EXPECT_EQ(p.absent, std::nullopt);
  }
  EXPECT_EQ(pillar("Speed", std::nullopt, "no check yet"),
            (Pillar{"Speed", std::nullopt, Shade::none, "no check yet", {}, std::nullopt}));
}

}  // namespace
}  // namespace tolvaran::panel::view
