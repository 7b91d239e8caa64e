#include "tolvaran/core/store/rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace store = tolvaran::store;
using store::Interval;
using store::OutageRow;
using store::OutageStats;
using tolvaran::EventKind;
using tolvaran::OpenEventKind;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

}  // namespace

// A window of 1000 s ending at now = 10000 (it starts at 9000).
TEST(StoreRows, OutageStatisticsOfAWindow) {
  constexpr double now = 10000.0;
  constexpr double window = 1000.0;
  struct Case {
    const char* what;
    std::vector<OutageRow> rows;
    std::vector<Interval> excluded;
    OutageStats want;
  };
  const Case cases[] = {
      {"no rows", {}, {}, {0.0, 0, 0.0, 0}},
      {"open since before the window: counts from its start",
       {{8000, std::nullopt, EventKind::outage}},
       {},
       {1.0, 0, 0.0, 1}},
      {"ended before the window", {{8000, 8999, EventKind::outage}}, {}, {0.0, 0, 0.0, 0}},
      {"ended exactly at the window's start: no time, not counted",
       {{8000, 9000, EventKind::outage}},
       {},
       {0.0, 0, 0.0, 0}},
      {"an end after now is cut at now", {{9900, 20000, EventKind::disruption}}, {}, {0.0, 1, 0.1, 0}},
      {"wholly inside an excluded interval", {{9200, 9300, EventKind::outage}}, {{9100.0, 9400.0}}, {0.0, 0, 0.0, 0}},
      {"partly inside an excluded interval",
       {{9200, 9500, EventKind::outage}},
       {{9100.0, 9400.0}},
       {100.0 / 700.0, 0, 0.0, 1}},
      {"kinds are compared exactly",
       {{9000, 9100, OpenEventKind("Outage")},
        {9000, 9100, OpenEventKind("disruptions")},
        {9000, 9100, OpenEventKind("")}},
       {},
       {0.0, 0, 0.0, 0}},
      {"both kinds together",
       {{9100, 9200, EventKind::outage}, {9300, 9310, EventKind::disruption}, {9400, 9420, EventKind::disruption}},
       {{9900.0, 10000.0}},
       {100.0 / 900.0, 2, 30.0 / 900.0, 1}},
      {"excluded intervals covering the whole window give both shares 0",
       {{9100, 9200, EventKind::outage}, {9300, 9310, EventKind::disruption}},
       {{8500.0, 9250.0}, {9250.0, 9305.0}, {9305.0, 10000.0}},
       {0.0, 0, 0.0, 0}},
      {"more excluded than the window",
       {{9300, 9310, EventKind::disruption}},
       {{8000.0, 9200.0}, {9400.0, 12000.0}},
       {0.0, 1, 0.0, 0}},
      {"a NaN bound is no bound on that side: the outage is excluded entirely",
       {{9200, 9300, EventKind::outage}},
       {{nan, 9250.0}, {9250.0, nan}},
       {0.0, 0, 0.0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::outage_stats_of(c.rows, c.excluded, window, now), c.want) << c.what;
  }
}

TEST(StoreRows, OutageStatisticsCutTheWindowStartToWholeSeconds) {
  // The window starts at 9000.5; an outage that ended at 9000 ended before it in floating
  // seconds but not in whole ones, and is kept with no time left: not counted.
  const std::vector<OutageRow> rows{{8000, 9000, EventKind::outage}, {8000, 9001, EventKind::outage}};
  const OutageStats s = store::outage_stats_of(rows, {}, 1000.0, 10000.5);
  EXPECT_EQ(s.outages, 1u);
  EXPECT_DOUBLE_EQ(s.outage_share, 0.5 / 1000.0);
}

TEST(StoreRows, ReliabilitySelectionAndCut) {
  const std::vector<store::WatchedRow> rows{
      {100, "a"}, {160, std::nullopt}, {220, "a"}, {280, "A"}, {340, "a"}, {400, std::nullopt}, {401, "a"},
  };
  EXPECT_EQ(store::reliability_select(rows, std::string("a"), 400.0), (std::vector<std::int64_t>{100, 220, 340}));
  // A row one second after now is not selected.
  EXPECT_EQ(store::reliability_select(rows, std::string("a"), 401.0),
            (std::vector<std::int64_t>{100, 220, 340, 401}));
  // Without a wanted network only the rows without a network are.
  EXPECT_EQ(store::reliability_select(rows, std::nullopt, 1000.0), (std::vector<std::int64_t>{160, 400}));
  EXPECT_EQ(store::reliability_select(rows, std::string(""), 1000.0), (std::vector<std::int64_t>{}));
  // A fraction of a second before the row's time is still before it.
  EXPECT_EQ(store::reliability_select(rows, std::nullopt, 399.999), (std::vector<std::int64_t>{160}));

  // The cut keeps a time equal to the threshold.
  EXPECT_EQ(store::reliability_cut({100, 220, 340, 401}, 220), (std::vector<std::int64_t>{220, 340, 401}));
  EXPECT_EQ(store::reliability_cut({100, 220}, 221), (std::vector<std::int64_t>{}));
  EXPECT_EQ(store::reliability_cut({100, 220}, i64_min), (std::vector<std::int64_t>{100, 220}));
}
