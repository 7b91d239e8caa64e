/*
 * Checks SemVer parsing and ordering. Parsing is tested by accepted and refused texts and by the
 * fields of one full version. Ordering is tested on an ascending list, where build metadata
 * decides between versions that are otherwise equal.
 */
#include "tolvaran/updater/semver.hpp"

#include <gtest/gtest.h>

namespace tolvaran::updater {
namespace {

TEST(SemVer, ParsesTheGrammarAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leading zeros are refused in the three core numbers and in a numeric pre-release part such as
  // `01`, but accepted in `0a` and in build metadata such as `007`. The 20-digit major is 2^64,
  // one more than an unsigned 64-bit integer can hold.
  const Case cases[] = {
      {"0.0.0", true},         {"1.2.3", true},          {"1.2.3-rc.1", true},     {"1.2.3+build.007", true},
      {"1.2.3-0a.1+b", true},  {"1.2.3-x-y", true},      {"01.2.3", false},        {"1.02.3", false},
      {"1.2", false},          {"v1.2.3", false},        {"1.2.3-", false},        {"1.2.3-01", false},
      {"1.2.3-a..b", false},   {"1.2.3+", false},        {"1.2.3 ", false},        {"", false},
      {"1.2.3.4", false},      {"18446744073709551616.0.0", false},               {"1.2.3-a_b", false},
  };
  for (const Case& c : cases) {
    auto v = SemVer::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) {
      EXPECT_FALSE(v.error().empty()) << c.text;
    }
  }
  auto v = SemVer::parse("10.20.30-alpha.1+sha.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"alpha", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"sha", "5"}));
  EXPECT_FALSE(v->stable());
}

TEST(SemVer, OrdersByPrecedenceWithBuildMetadataLast) {
  // Each is lower than the next.
  const char* ascending[] = {"1.0.0-alpha",     "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",    "1.0.0-beta.11",  "1.0.0-rc.1",       "1.0.0",
                             "1.0.0+a",         "1.0.0+a.1",      "1.0.0+b",          "1.0.1",
                             "1.2.0",           "1.10.0",         "2.0.0"};
  // Compares neighbours in both directions. Numeric parts compare as numbers, so beta.2 comes
  // before beta.11.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]);
    auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+7"), *SemVer::parse("1.0.0+7"));
  // Equal as numbers, yet `7` sorts before `07`, so differently written builds stay distinct.
  EXPECT_LT(*SemVer::parse("1.0.0+7"), *SemVer::parse("1.0.0+07"));
}

}  // namespace
}  // namespace tolvaran::updater
