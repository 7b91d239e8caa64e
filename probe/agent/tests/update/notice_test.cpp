// The version comparison the tray and the version check share.
#include "tolvaran/agent/update/notice.hpp"

#include <gtest/gtest.h>

namespace tolvaran::update {
namespace {

TEST(Versions, CompareByMajorMinorAndPatchOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int expected;
  };
  const Case cases[] = {
      {"v1.10.0", "1.9.9", 1},            // numbers, not text
      {"1.9.9", "v1.10.0", -1},
      {"1.2", "1.2.0", 0},                // missing parts are 0
      {"1.2.x", "1.2.0", 0},              // a part that is not a number is 0
      {" 2.0.0+build7 ", "2.0.0", 0},     // white space and a build suffix dropped
      {"1.2.3-beta", "1.2.3", 0},         // a pre-release suffix never counts
      {"vv3.0.0", "3.0.0", 0},            // every leading v
      {"V3.0.0", "3.0.0", -1},            // only a lower-case v
      {"1.2.3.9", "1.2.3", 0},            // parts after the third ignored
      {"0.1.82", "0.1.81", 1},
      {"18446744073709551616.0.0", "0.0.0", 0},  // too large is 0
      {"18446744073709551615.0.0", "0.0.0", 1},
      {"1..2", "1.0.2", 0},
      {"", "0.0.0", 0},
      {"1.+2.3", "1.0.0", 0},  // cut at the "+"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
  EXPECT_EQ(parse_version("\t v7.8.9-rc1\n"), (Version{7, 8, 9}));
}

}  // namespace
}  // namespace tolvaran::update
