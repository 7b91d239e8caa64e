// The panel's two history queries: the recent journal lines with the newest event of one kind
// and its count, and the history's footprint.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tolvaran/core/store/store.hpp"

#include "../../history/src/store/store_internal.hpp"
#include "store/history_rows.hpp"
#include "support/raw_sqlite.hpp"

namespace {

using tolvaran::EventKind;
using tolvaran::EventLeg;
using tolvaran::Severity;
using tolvaran::store::Event;
using tolvaran::store::StoreAccess;
using tolvaran::store::StoreFootprint;
using tolvaran::test_support::check_at;
using tolvaran::test_support::minute_at;
using Raw = tolvaran::test_support::RawSqlite;

// The store and the raw connections in these tests work on one file, the one db() names, so rows
// planted by SQL are what the store's query reads.
class PanelQueriesTest : public tolvaran::test_support::HistoryFile {
 protected:
  // As the view builder asks at `now`: the last 305 s, 60 lines, the newest band change of the
  // last day and the rate drops since it.
  tolvaran::store::Result<tolvaran::store::RecentEvents> ask(double now) {
    // The cast cuts `now` to whole seconds before the subtraction: for 100000.9 the listing starts
    // at 99695 and the search for a band change at 13600. `now` itself is passed on with its
    // fraction as the upper bound.
    return store().recent_events_and_newest(now, static_cast<std::int64_t>(now) - 305, 60, EventKind::band_change,
                                            static_cast<std::int64_t>(now) - 86400, EventKind::rate_drop);
  }
};

std::vector<std::int64_t> ids_of(const std::vector<Event>& events) {
  std::vector<std::int64_t> out;
  for (const Event& e : events) out.push_back(e.id);
  return out;
}

constexpr std::int64_t now = 100000;

}  // namespace

TEST_F(PanelQueriesTest, NothingRecentAndNoBandChange) {
  // The roam starts at 96000, before the listing's 99695. It is never closed here, but an open end
  // does not bring it into the list: the start decides.
  ASSERT_TRUE(store().open_event(now - 4000, EventKind::roam, Severity::info, {}, ""));
  auto got = ask(now);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->events.empty());
  EXPECT_FALSE(got->newest);
}

TEST_F(PanelQueriesTest, TheNewestBandChangeCountsTheRateDropsSinceIt) {
  {
    // The block ends the raw connection before the store is asked.
    Raw raw(db());
    raw.must(
        "INSERT INTO events (id, ts, ended_ts, kind, severity, leg, detail) VALUES"
        " (1, 63000, NULL, 'band-change', 'warn', '', 'Moved to 2.4 GHz (channel 6)'),"  // 10 h ago
        " (2, 40000, NULL, 'band-change', 'warn', '', 'older'),"
        " (3, 62000, NULL, 'rate-drop', 'warn', '', 'before the change'),"
        " (4, 70000, NULL, 'rate-drop', 'warn', '', ''),"
        " (5, 90000, NULL, 'rate-drop', 'warn', '', ''),"
        " (6, 99900, NULL, 'rate-drop', 'warn', '', 'in the window'),"
        " (7, 99800, 99850, 'roam', 'info', '', ''),"
        // After `until`: neither listed, counted nor chosen.
        " (8, 100001, NULL, 'rate-drop', 'warn', '', ''),"
        " (9, 100002, NULL, 'band-change', 'warn', '', 'later')");
  }
  // The fraction stays below the next second, so the rows at 100001 and 100002 are still in the
  // future. Rounding 100000.9 up would let row 8 in.
  auto got = ask(static_cast<double>(now) + 0.9);
  ASSERT_TRUE(got) << got.error().text();
  // Newest start first: 99900, then 99800, which is listed although it has ended. The band change
  // at 63000 is outside this list and is still found below through its own, longer window.
  EXPECT_EQ(ids_of(got->events), (std::vector<std::int64_t>{6, 7}));
  ASSERT_TRUE(got->newest);
  EXPECT_EQ(got->newest->first, (Event{1, 63000, std::nullopt, EventKind::band_change, Severity::warn, {},
                                       "Moved to 2.4 GHz (channel 6)"}));
  // The drops at 70000, 90000 and 99900 count. The one at 62000 precedes the band change at 63000,
  // and the one at 100001 lies after `until`.
  EXPECT_EQ(got->newest->second, 3);
  // The page polls: the statement waits in the cache for the next view.
  EXPECT_EQ(StoreAccess::cached_statements(store()), 1u);
  ASSERT_TRUE(ask(now));
  // The second ask has another `now` and so other bounds, yet adds no statement.
  EXPECT_EQ(StoreAccess::cached_statements(store()), 1u);
}

TEST_F(PanelQueriesTest, AtEqualStartsTheHigherIdComesFirst) {
  {
    Raw raw(db());
    raw.must(
        "INSERT INTO events (id, ts, ended_ts, kind, severity, leg, detail) VALUES"
        " (11, 99950, NULL, 'band-change', 'warn', '', 'first'),"
        " (12, 99950, NULL, 'band-change', 'warn', '', 'second'),"
        " (10, 99990, NULL, 'roam', 'info', '', ''),"
        " (13, 99900, NULL, 'roam', 'info', '', '')");
  }
  auto got = ask(now);
  ASSERT_TRUE(got) << got.error().text();
  // The start rules and the id only breaks ties: 10 leads with 99990 despite the lowest id, 13
  // ends the list with 99900 despite the highest, and 12 goes before 11 at 99950.
  EXPECT_EQ(ids_of(got->events), (std::vector<std::int64_t>{10, 12, 11, 13}));
  ASSERT_TRUE(got->newest);
  EXPECT_EQ(got->newest->first.id, 12);
  // With no rate drop stored the count is 0 beside a found band change, not a missing result.
  EXPECT_EQ(got->newest->second, 0);
}

TEST_F(PanelQueriesTest, TheLimitKeepsTheNewest) {
  // The starts fall from 100000 to 99960 while the rows are written, so the newest event is the
  // first one stored. A limit that went by order of writing would keep the wrong two.
  for (std::int64_t i = 0; i < 5; ++i)
    ASSERT_TRUE(store().open_event(now - 10 * i, EventKind::roam, Severity::info, {}, ""));
  auto got = store().recent_events_and_newest(now, now - 305, 2, EventKind::band_change, now - 86400, EventKind::rate_drop);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->events.size(), 2u);
  // An event that starts exactly at `until` is included.
  EXPECT_EQ(got->events[0].ts, now);
  EXPECT_EQ(got->events[1].ts, now - 10);
}

TEST_F(PanelQueriesTest, FootprintOfEmptyTables) {
  auto got = store().footprint(0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, StoreFootprint{});
}

TEST_F(PanelQueriesTest, FootprintCountsTheChecksSinceAndTheirBytes) {
  // The later minute is stored first, so 5940 in the results has to come from the smallest time.
  ASSERT_TRUE(store().put_minute(minute_at(6000)));
  ASSERT_TRUE(store().put_minute(minute_at(5940)));
  auto with_bytes = [](std::int64_t ts, std::optional<std::uint64_t> bytes) {
    auto t = check_at(ts);
    t.bytes = bytes;
    return t;
  };
  ASSERT_TRUE(store().put_test(with_bytes(1000, 500)));  // before `since`
  ASSERT_TRUE(store().put_test(with_bytes(2000, 30000000)));
  ASSERT_TRUE(store().put_test(with_bytes(3000, std::nullopt)));
  ASSERT_TRUE(store().put_test(with_bytes(4000, 12000000)));
  auto got = store().footprint(2000);
  ASSERT_TRUE(got) << got.error().text();
  // The checks at 2000, 3000 and 4000 count, `since` itself included. The one without bytes is a
  // check like the others but adds nothing: 30000000 + 12000000 = 42000000.
  EXPECT_EQ(*got, (StoreFootprint{5940, 3, 42000000}));

  // Checks without a byte count, or summing to 0 or less, move no bytes.
  EXPECT_EQ(*store().footprint(3000), (StoreFootprint{5940, 2, 12000000}));
  {
    Raw raw(db());
    // A negative count cannot be put in through the record, whose `bytes` is unsigned, so SQL
    // plants it. From 3000 on the sum is then -5, which reads as 0, while both checks still count.
    raw.must("UPDATE tests SET bytes = -5 WHERE ts = 4000");
  }
  EXPECT_EQ(*store().footprint(3000), (StoreFootprint{5940, 2, 0}));
  // No check is left from 5000 on, and the oldest minute is reported all the same.
  EXPECT_EQ(*store().footprint(5000), (StoreFootprint{5940, 0, 0}));
}
