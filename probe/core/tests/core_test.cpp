/*
 * Pins build constants to literal values, so a change to one of these has to be made here too.
 */
#include <gtest/gtest.h>

#include "tolvaran/build_constants.hpp"

TEST(BuildConstants, NameThisBuild) {
  EXPECT_EQ(tolvaran::build::agent_version, "0.1.81");
  EXPECT_EQ(tolvaran::build::protocol, 1);
  EXPECT_EQ(tolvaran::build::spec_version, "1.3.5");
  EXPECT_EQ(tolvaran::build::os, "linux");
  EXPECT_EQ(tolvaran::build::bundle_id_prefix, "works.ostrel.");
#if defined(__x86_64__)
  EXPECT_EQ(tolvaran::build::arch, "x86_64");
#endif
}
