// The network events the journal holds open, on their own over a real history: the hotspot's row
// following its label, and a withdrawn no-route row that never ends before it began.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/open_events/open_events.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

// Drives an OpenEvents object against a real store in a temporary directory and checks what it
// answers and, where rows are involved, what the store then holds. Each test gets a fresh database
// from the fixture and makes its own OpenEvents, so no open row carries over. Times are offsets
// from t0, a whole second, so the stored integer end times compare exactly.
constexpr double t0 = 1'700'000'000.0;

class OpenEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
  }
  // Sorted by start time, so index 0 is the oldest row of the kind. A failed read is reported and
  // gives an empty list, since ASSERT_* cannot be used in a function that returns a value.
  std::vector<store::Event> rows(std::string_view kind) {
    auto got = store->events(100, 1e10, 4e9);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    for (const store::Event& e : got ? *got : std::vector<store::Event>{}) {
      if (e.kind == kind) out.push_back(e);
    }
    std::ranges::sort(out, {}, &store::Event::ts);
    return out;
  }

  TempDir dir;
  std::optional<store::Store> store;
};

TEST_F(OpenEventsTest, TheHotspotRowFollowsItsLabel) {
  OpenEvents events;
  struct Case {
    std::optional<std::string> label;
    double at;
    bool changed;
    std::size_t rows;
  };
  // The cases share one OpenEvents and build on each other, and `rows` is the running total: a
  // repeated label adds nothing, a new one adds a row, and losing the label ends the open row
  // without adding one, so it stays 2.
  for (const Case& c : {Case{"Phone A", t0, true, 1}, Case{"Phone A", t0 + 1.0, false, 1},
                        Case{"Phone B", t0 + 2.0, true, 2}, Case{std::nullopt, t0 + 3.0, true, 2},
                        Case{std::nullopt, t0 + 4.0, false, 2}}) {
    EXPECT_EQ(events.tether(*store, c.label, c.at), c.changed) << c.at - t0;
    EXPECT_EQ(events.tether_label(), c.label) << c.at - t0;
    EXPECT_EQ(rows("tether").size(), c.rows) << c.at - t0;
  }
  const std::vector<store::Event> tether = rows("tether");
  ASSERT_EQ(tether.size(), 2u);
  EXPECT_EQ(tether[0].ended_ts, static_cast<std::int64_t>(t0 + 2.0)) << "a new label closes the old row";
  EXPECT_NE(tether[0].detail.find("Phone A"), std::string::npos) << tether[0].detail;
  EXPECT_EQ(tether[1].ended_ts, static_cast<std::int64_t>(t0 + 3.0));
}

TEST_F(OpenEventsTest, AWithdrawnNoRouteRowEndsNoEarlierThanItBegan) {
  OpenEvents events;
  events.open_no_route(*store, t0);
  ASSERT_TRUE(events.no_route_open());
  // Five seconds before the row's start: the end is held at t0, not written as t0 - 5.
  events.withdraw_no_route(*store, t0 - 5.0);
  EXPECT_FALSE(events.no_route_open());
  const std::vector<store::Event> no_route = rows("no-route");
  ASSERT_EQ(no_route.size(), 1u);
  EXPECT_EQ(no_route[0].ended_ts, static_cast<std::int64_t>(t0));
  EXPECT_NE(no_route[0].detail, "No network · this computer had no connection to a router") << "it says measuring stopped";
}

TEST_F(OpenEventsTest, ThePartPassRunsAtMostOnceASecondAndAfreshAfterARestart) {
  OpenEvents events;
  EXPECT_TRUE(events.part_pass_due(t0));
  EXPECT_FALSE(events.part_pass_due(t0 + 0.5));
  EXPECT_TRUE(events.part_pass_due(t0 - 10.0)) << "a time before the last pass is no reason to wait";
  // Without this the next call, 0.5 s after the pass at t0 - 10, would be refused.
  events.restart_part_pass();
  EXPECT_TRUE(events.part_pass_due(t0 - 9.5));
}

}  // namespace
}  // namespace tolvaran::agent
