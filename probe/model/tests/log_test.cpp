/*
 * Installs a log capture, writes through two named loggers and checks what arrived: a repeated
 * name yields the same logger, and records keep their target and formatted message.
 */
#include "tolvaran/model/log.hpp"

#include <gtest/gtest.h>

TEST(Log, EachTargetHasItsLoggerAndTestsCaptureThem) {
  tolvaran::log::Capture capture;
  auto a = tolvaran::log::get("tolvaran_core::wire");
  auto b = tolvaran::log::get("tolvaran_core::wire");
  EXPECT_EQ(a.get(), b.get());
  a->info("upload: {} lines sent", 3);
  tolvaran::log::get("tolvaran_agent::daemon")->warn("stopping");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "tolvaran_core::wire");
  EXPECT_EQ(records[0].message, "upload: 3 lines sent");
  EXPECT_TRUE(capture.sink().contains("stopping", "tolvaran_agent::daemon"));
  EXPECT_FALSE(capture.sink().contains("stopping", "tolvaran_core::wire"));
  // An unknown level name is reported by a false result.
  EXPECT_FALSE(tolvaran::log::set_level("loud"));
}
