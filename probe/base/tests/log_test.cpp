/*
 * Checks that loggers are shared by target name, that a Capture receives what is logged while it
 * lives, and that a filter string sets levels for loggers made before and after it. Records go
 * from log::get through the logger to capture.sink(), where the tests look them up by message and
 * target.
 */
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/log_filter.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
  EXPECT_FALSE(tolvaran::log::set_level("loud"));
}

TEST(Log, SinksCanBeReplacedWhileOtherThreadsLog) {
  auto logger = tolvaran::log::get("tolvaran_core::probe::icmp_unix");
  std::atomic<bool> run{true};
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (run.load()) logger->info("probe: reply");
    });
  }
  // Each pass installs a fresh sink and drops it again while four threads keep logging, and the
  // marker must land in the sink of its own pass.
  for (int i = 0; i < 200; ++i) {
    tolvaran::log::Capture capture;
    logger->info("probe: marker");
    EXPECT_TRUE(capture.sink().contains("probe: marker"));
  }
  // The jthreads join when writers is destroyed, so the flag must fall first or that join would
  // never return.
  run.store(false);
}

TEST(Log, AFilterSetsLevelsByTargetAlsoForLoggersMadeLater) {
  namespace log = tolvaran::log;
  log::Capture capture;
  auto early = log::get("tolvaran_panel::connect");
  // Spaces around the parts and the case of DEBUG do not matter, and a bare word is the default.
  // The entry for tolvaran_panel::connect does not reach its parent tolvaran_panel, which stays at
  // warn and drops "other info".
  log::set_filter(" warn , tolvaran_panel::connect = DEBUG,tolvaran_panel::late=debug,x=bogus,y=info,y=nope");
  auto late = log::get("tolvaran_panel::late");
  auto other = log::get("tolvaran_panel");
  early->debug("early debug");
  late->debug("late debug");
  other->info("other info");
  other->warn("other warn");
  log::get("y")->info("y info");  // its last word is no level: the default for every target
  EXPECT_TRUE(capture.sink().contains("early debug", "tolvaran_panel::connect"));
  EXPECT_TRUE(capture.sink().contains("late debug", "tolvaran_panel::late"));
  EXPECT_FALSE(capture.sink().contains("other info"));
  EXPECT_TRUE(capture.sink().contains("other warn"));
  EXPECT_FALSE(capture.sink().contains("y info"));
  EXPECT_EQ(log::level(), spdlog::level::warn);

  // Nothing that names a level: "info" for every target.
  for (const char* text : {"", "loud", ",,", "tolvaran_panel=loud"}) {
    log::set_filter(text);
    EXPECT_EQ(log::level(), spdlog::level::info) << text;
    EXPECT_EQ(log::get("tolvaran_panel::connect")->level(), spdlog::level::info) << text;
  }
}
