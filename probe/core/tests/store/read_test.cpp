// Reading the history back: windows of minutes, checks and events, the speed history, and what
// a stored text that does not read does to a query. The store's open is checked here too where
// a file holds such a text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvaran/core/store/store.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

#include "../../history/src/store/store_internal.hpp"
#include "store/history_rows.hpp"
#include "support/raw_sqlite.hpp"

namespace {

using tolvaran::EventKind;
using tolvaran::EventLeg;
using tolvaran::MinuteRow;
using tolvaran::OpenSeverity;
using tolvaran::Severity;
using tolvaran::TestRecord;
using tolvaran::score::SpeedCheck;
using tolvaran::store::Event;
using tolvaran::store::RoundTrip;
using tolvaran::store::StoreAccess;
using tolvaran::test_support::check_at;
using tolvaran::test_support::minute_at;
using Raw = tolvaran::test_support::RawSqlite;

class ReadTest : public tolvaran::test_support::HistoryFile {};

// Keeps the order of the rows, so comparing the times checks the sorting too.
std::vector<std::int64_t> times_of(const std::vector<MinuteRow>& rows) {
  std::vector<std::int64_t> out;
  for (const MinuteRow& m : rows) out.push_back(m.ts);
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<Event>& events) {
  std::vector<std::int64_t> out;
  for (const Event& e : events) out.push_back(e.id);
  return out;
}

}  // namespace

TEST_F(ReadTest, AnEmptyHistoryGivesNothing) {
  // Reads of a single value answer with an empty optional and list reads with an empty list. Both
  // are successes, not errors.
  EXPECT_EQ(*store().last_minute(), std::nullopt);
  EXPECT_TRUE(store().minutes_since(0)->empty());
  EXPECT_TRUE(store().round_trips_since(0)->empty());
  EXPECT_TRUE(store().tests_between(0, 1'000'000)->empty());
  EXPECT_TRUE(store().speed_history("net-a", std::nullopt, 1e9)->empty());
  EXPECT_EQ(*store().event(1), std::nullopt);
  EXPECT_TRUE(store().events(100, 86400, 1e9)->empty());
  EXPECT_EQ(*store().last_event_ts(EventKind::band_change, 1e9), std::nullopt);
}

TEST_F(ReadTest, MinuteWindowsTakeFromAndLeaveTo) {
  for (std::int64_t ts : {60, 120, 180, 240}) ASSERT_TRUE(store().put_minute(minute_at(ts)));
  // The window is half open: the minute at 120 is in, the one at 240 is out. With only a lower
  // bound, as in the next line, the bound itself is included as well.
  EXPECT_EQ(times_of(*store().minutes_between(120, 240)), (std::vector<std::int64_t>{120, 180}));
  EXPECT_EQ(times_of(*store().minutes_since(180)), (std::vector<std::int64_t>{180, 240}));
  EXPECT_EQ(*store().last_minute(), std::optional<MinuteRow>(minute_at(240)));
  EXPECT_EQ(*store().round_trips_since(180), (std::vector<RoundTrip>{{180, 18.25}, {240, 18.25}}));
}

TEST_F(ReadTest, RoundTripsComeFromTheStatementCache) {
  ASSERT_TRUE(store().put_minute(minute_at(60)));
  // Taken after the minute is stored, so statements that write may have left in the cache do not
  // disturb the difference.
  const std::size_t before = StoreAccess::cached_statements(store());
  ASSERT_TRUE(store().round_trips_since(0));
  ASSERT_TRUE(store().round_trips_since(0));
  EXPECT_EQ(StoreAccess::cached_statements(store()), before + 1);
}

TEST_F(ReadTest, EventsComeFromTheStatementCacheAndSeeNewRows) {
  const std::size_t before = StoreAccess::cached_statements(store());
  // This first call prepares the statement while the table is still empty; the calls after the
  // insert must not be tied to what it saw then.
  EXPECT_TRUE(store().events(100, 600.0, 1500.0)->empty());
  {
    Raw raw(db());
    raw.must("INSERT INTO events (id, ts, ended_ts, kind, severity, leg, detail) VALUES"
             " (1, 1000, NULL, 'outage', 'bad', 'wan', ''), (2, 1200, 1300, 'disruption', 'warn', 'local', '')");
  }
  // The kept statement reads what was written since, with this call's own bounds.
  EXPECT_EQ(ids_of(*store().events(100, 600.0, 1500.0)), (std::vector<std::int64_t>{2, 1}));
  // The limit keeps the newer start, 1200 over 1000.
  EXPECT_EQ(ids_of(*store().events(1, 600.0, 1500.0)), (std::vector<std::int64_t>{2}));
  // A span of 100 reaches back from 1500 to 1400. Event 2 ended at 1300 and drops out; event 1
  // started earlier but is still open, so it stays.
  EXPECT_EQ(ids_of(*store().events(100, 100.0, 1500.0)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(StoreAccess::cached_statements(store()), before + 1);
}

// The meta keys are read and written through kept statements: each read sees the latest write,
// and the statements are prepared once.
TEST_F(ReadTest, MetaKeysThroughKeptStatementsSeeEachWrite) {
  const std::size_t before = StoreAccess::cached_statements(store());
  EXPECT_EQ(*store().meta_get("probe_config"), std::nullopt);
  for (const char* value : {"one", "two", "three"}) {
    ASSERT_TRUE(store().meta_set("probe_config", value));
    EXPECT_EQ(*store().meta_get("probe_config"), std::optional<std::string>(value));
    // Reading another key between the rounds shows that the kept statement takes its key afresh on
    // every call and does not return the value found last.
    EXPECT_EQ(*store().meta_get("other_key"), std::nullopt);
  }
  // One statement reads and one writes, shared by both keys and all three rounds.
  EXPECT_EQ(StoreAccess::cached_statements(store()), before + 2);
}

TEST_F(ReadTest, ARowThatDoesNotReadFailsTheWholeQuery) {
  ASSERT_TRUE(store().put_minute(minute_at(60)));
  ASSERT_TRUE(store().put_test(check_at(60)));
  {
    Raw raw(db());
    // The `ts` column holds 120, but the record is read from the JSON in `row`, which has no `ts`.
    // The other planted row is valid JSON too, just not an object.
    raw.must("INSERT INTO minute (ts, row, watched) VALUES (120, '{\"type\":\"minute\"}', 1)");
    raw.must("INSERT INTO tests (ts, kind, network, ok, row) VALUES (120, 'content', 'net-a', 1, '[]')");
  }
  auto minutes = store().minutes_since(0);
  // The sound minute at 60 is not handed out as a partial result. A caller that got one could not
  // tell a damaged history from a short one.
  ASSERT_FALSE(minutes);
  EXPECT_EQ(minutes.error().text(), "json: missing field `ts`");
  EXPECT_TRUE(minutes.error().is_json());
  auto tests = store().tests_on("net-a", std::nullopt, tolvaran::wire::TestKind::content, 10);
  ASSERT_FALSE(tests);
  EXPECT_TRUE(tests.error().is_json()) << tests.error().text();
}

TEST_F(ReadTest, ALoadTagOutsideTheFourIsKeptByEveryMinuteReader) {
  // A row another agent wrote may carry a load tag this one does not know: it reads, keeps its
  // word, and neither it nor the rows around it fail the query.
  ASSERT_TRUE(store().put_minute(minute_at(60)));
  std::string foreign = minute_at(120).to_json();
  const std::string idle = "\"load\":\"idle\"";
  // Guards the replace below, which would throw if the expected text were not found.
  ASSERT_NE(foreign.find(idle), std::string::npos);
  foreign.replace(foreign.find(idle), idle.size(), "\"load\":\"boosted\"");
  {
    Raw raw(db());
    // The JSON is pasted between single quotes, which works as long as the row itself holds none.
    raw.must("INSERT INTO minute (ts, row, watched, network) VALUES (120, '" + foreign + "', 1, 'net-a')");
  }
  MinuteRow want = minute_at(120);
  want.load = tolvaran::load::OpenTag("boosted");
  EXPECT_EQ(*store().last_minute(), std::optional<MinuteRow>(want));
  auto since = store().minutes_since(0);
  ASSERT_TRUE(since) << since.error().text();
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ(since->back(), want);
  EXPECT_EQ(since->back().load.word(), "boosted");
  // known() tells a foreign word apart, while word() still returns it unchanged.
  EXPECT_FALSE(since->back().load.known());
  EXPECT_EQ(since->back().to_json(), foreign);  // written back byte for byte
  auto between = store().minutes_between(0, 180);
  ASSERT_TRUE(between) << between.error().text();
  EXPECT_EQ(times_of(*between), (std::vector<std::int64_t>{60, 120}));

  // Stored and queued as it is: the upload line carries the same word.
  MinuteRow mine = minute_at(180);
  mine.load = tolvaran::load::OpenTag("boosted");
  ASSERT_TRUE(store().put_minute(mine));
  auto queued = store().queue_peek(10);
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_FALSE(queued->empty());
  // The last queued line belongs to the minute at 180. The one at 120 was written by raw SQL, past
  // put_minute, so it is not what this line checks.
  EXPECT_NE(queued->back().line.find("\"load\":\"boosted\""), std::string::npos) << queued->back().line;
  EXPECT_EQ(times_of(*store().minutes_since(0)), (std::vector<std::int64_t>{60, 120, 180}));
}

TEST_F(ReadTest, AMinuteThatIsNotJsonDoesNotStopTheOpen) {
  // A file at version 2, before the `watched` column: one sound minute, one that is not JSON,
  // one whose blocked list holds bare text (the watched test cannot look into either).
  store_.reset();
  // SQLite keeps its write-ahead log and shared memory in files beside the database. All three
  // have to go once the store is closed, or leftovers would be paired with the new file made
  // below.
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(db().string() + end);
  {
    Raw raw(db());
    // The version number makes the store treat the file as an older one and upgrade it at the
    // open, which is where `watched` is added and filled from the row texts.
    raw.must(
        "CREATE TABLE minute (ts INTEGER PRIMARY KEY, row TEXT NOT NULL,"
        " lag REAL, local_p50 REAL, edge_p50 REAL, internet_p50 REAL, network TEXT);"
        "CREATE TABLE network_number (n INTEGER PRIMARY KEY AUTOINCREMENT, fingerprint TEXT NOT NULL UNIQUE);"
        "PRAGMA user_version = 2;");
    raw.must("INSERT INTO minute (ts, row) VALUES (60, '" + minute_at(60).to_json() +
             "'),"
             " (120, 'not json {'), (180, 'also not json'), (240, '{\"blocked\":[\"local\"]}')");
  }
  // Has to be in place before the reopen, since the upgrade logs its messages during the open.
  tolvaran::log::Capture cap;
  reopen();
  // The two are the minutes at 120 and 180. The one at 240 is valid JSON and is reported apart, in
  // the next message, which also uses the singular for a count of one.
  EXPECT_TRUE(cap.sink().contains("history: 2 stored minutes are not valid JSON; counted as not watched",
                                  "tolvaran_core::store"));
  EXPECT_TRUE(cap.sink().contains(
      "history: 1 stored minute has a blocked list holding bare text; counted as not watched", "tolvaran_core::store"));
  {
    Raw raw(db());
    // The three minutes that could not be judged are kept in the table with `watched` at 0;
    // nothing is deleted to get the file open.
    EXPECT_EQ(raw.rows("SELECT ts, watched FROM minute ORDER BY ts"),
              (std::vector<std::vector<std::string>>{{"60", "1"}, {"120", "0"}, {"180", "0"}, {"240", "0"}}));
  }
  // The next minute is stored, and the readers still refuse the bad text.
  ASSERT_TRUE(store().put_minute(minute_at(300)));
  // This window begins after the damaged rows, so it reads well. The window from 0 below reaches
  // them and fails as a whole.
  EXPECT_EQ(times_of(*store().minutes_since(300)), (std::vector<std::int64_t>{300}));
  auto over = store().minutes_since(0);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().text().starts_with("json: ")) << over.error().text();
  // The reliability figure reads no row text of stored minutes: the bad ones are just unwatched.
  EXPECT_TRUE(store().reliability(400.0));
}

TEST_F(ReadTest, ChecksByWindowAndByNetworkAndTunnel) {
  TestRecord tunnel = check_at(300);
  tunnel.vpn = "utun3";
  TestRecord failed = check_at(400);
  failed.ok = false;
  for (const TestRecord& t : {check_at(100), check_at(200), tunnel, failed, check_at(500, "net-b")}) {
    ASSERT_TRUE(store().put_test(t));
  }
  auto window = store().tests_between(200, 500);
  ASSERT_TRUE(window) << window.error().text();
  // The window takes 200 and leaves 500, and it does not filter: the check through a tunnel and
  // the failed one are both there, oldest first.
  EXPECT_EQ(*window, (std::vector<TestRecord>{check_at(200), tunnel, failed}));

  // No tunnel given means checks made without one, not checks of any kind: the one over utun3 is
  // left out. So are the failed check and the one on net-b, and the newest comes first.
  EXPECT_EQ(*store().tests_on("net-a", std::nullopt, tolvaran::wire::TestKind::content, 10),
            (std::vector<TestRecord>{check_at(200), check_at(100)}));
  EXPECT_EQ(*store().tests_on("net-a", std::nullopt, tolvaran::wire::TestKind::content, 1),
            (std::vector<TestRecord>{check_at(200)}));
  EXPECT_EQ(*store().tests_on("net-a", "utun3", tolvaran::wire::TestKind::content, 10),
            (std::vector<TestRecord>{tunnel}));
  EXPECT_TRUE(store().tests_on("net-a", std::nullopt, tolvaran::wire::OpenTestKind("other"), 10)->empty());
}

TEST_F(ReadTest, SpeedHistoryKeepsThirtyDaysAndRecentBands) {
  // The half second puts the check stored at t + 1 after `now`, so it counts as not yet made.
  const double now = 1700000000.5;
  const std::int64_t t = 1700000000;
  auto with_band = [](TestRecord r) {
    r.band_mhz = 5500;
    return r;
  };
  // A check without a download speed gives no entry at all, whereas one without an upload speed is
  // kept with that field empty.
  TestRecord no_down = check_at(t - 60);
  no_down.down_mbps.reset();
  TestRecord failed = check_at(t - 120);
  failed.ok = false;
  TestRecord tunnel = with_band(check_at(t - 180));
  tunnel.vpn = "utun3";
  tunnel.down_mbps = 80.0;
  TestRecord no_upload = with_band(check_at(t - 2 * 3600));
  no_upload.up_mbps.reset();
  for (const TestRecord& r :
       {no_upload, with_band(check_at(t - 4 * 3600)), with_band(check_at(t - 31 * 86400)), with_band(check_at(t + 1)),
        no_down, failed, tunnel, with_band(check_at(t - 3 * 3600, "net-b"))}) {
    ASSERT_TRUE(store().put_test(r));
  }

  auto plain = store().speed_history("net-a", std::nullopt, now);
  ASSERT_TRUE(plain) << plain.error().text();
  // Two of eight checks remain. Both were stored with band 5500, but the one four hours old comes
  // back without it, the one two hours old with it. The others fall out for age (31 days), a time
  // after `now`, no download speed, failure, the tunnel, or the other network.
  EXPECT_EQ(*plain, (std::vector<SpeedCheck>{
                        {.down_mbps = 250.5, .up_mbps = std::nullopt, .band_mhz = 5500, .at = double(t - 2 * 3600)},
                        {.down_mbps = 250.5, .up_mbps = 40.0, .band_mhz = std::nullopt, .at = double(t - 4 * 3600)},
                    }));
  // The tunnel's check appears when its name is asked for, and only that one.
  EXPECT_EQ(*store().speed_history("net-a", "utun3", now),
            (std::vector<SpeedCheck>{{.down_mbps = 80.0, .up_mbps = 40.0, .band_mhz = 5500, .at = double(t - 180)}}));
  EXPECT_TRUE(store().speed_history("", std::nullopt, now)->empty());
}

TEST_F(ReadTest, ABandThatIsNoThirtyTwoBitNumberIsLeftOut) {
  const std::int64_t t = 1700000000;
  // Of these only 5500 is a whole number within 32 unsigned bits: -1 lies below the range,
  // 4294967296 is one past its end, 5500.0 is a real and the last is text.
  for (const char* band : {"5500", "-1", "4294967296", "5500.0", "\"5500\""}) {
    Raw raw(db());
    // Each round stores at the same time and expects exactly one entry, so the row of the round
    // before has to go first.
    raw.must("DELETE FROM tests");
    // The row text holds the band and nothing else. The query still succeeds, so the speed and the
    // time come from the columns, not from a full record in the text.
    raw.must(std::string("INSERT INTO tests (ts, kind, down_mbps, ok, network, row) VALUES (") + std::to_string(t) +
             ", 'content', 10.0, 1, 'net-a', '{\"band_mhz\":" + band + "}')");
    auto history = store().speed_history("net-a", std::nullopt, double(t));
    ASSERT_TRUE(history) << history.error().text();
    ASSERT_EQ(history->size(), 1u);
    // An unusable band costs only the band; the check itself stays in the history.
    EXPECT_EQ(history->at(0).band_mhz, std::string(band) == "5500" ? std::optional<std::uint32_t>(5500) : std::nullopt)
        << band;
  }
}

TEST_F(ReadTest, EventsBySpanAndByRange) {
  {
    Raw raw(db());
    raw.must(
        "INSERT INTO events (id, ts, ended_ts, kind, severity, leg, detail) VALUES"
        " (1, 100, 150, 'outage', 'bad', 'wan', 'ended before the span'),"
        " (2, 100, 950, 'outage', 'bad', 'wan', 'ended inside the span'),"
        " (3, 200, NULL, 'vpn', 'ok', NULL, NULL),"
        " (4, 1000, 1100, 'band-change', 'ok', '', ''),"
        " (5, 1000, 1050, 'disruption', 'warn', 'local', ''),"
        " (6, 1500, NULL, 'band-change', 'ok', '', '')");
  }
  // The span reaches back to 900: started after it, still open, or ended after it.
  auto recent = store().events(100, 600.0, 1500.9);
  ASSERT_TRUE(recent) << recent.error().text();
  std::vector<std::int64_t> ids = ids_of(*recent);
  // Event 1 ended at 150, long before the span, and is the one missing. The exact size also makes
  // the step back from the end two lines below valid.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids.front(), 6);
  // Events 4 and 5 share the start 1000, and their order here is left unchecked; the ends of the
  // list are fixed by start alone.
  EXPECT_EQ(std::vector<std::int64_t>(ids.end() - 2, ids.end()), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(store().events(2, 600.0, 1500.9)->size(), 2u);

  // Three overlap [1000, 1200), the VPN opened long before among them; the newest two by start
  // come back oldest first, equal starts in id order.
  EXPECT_EQ(ids_of(*store().events_between(1000, 1200, 2)), (std::vector<std::int64_t>{4, 5}));
  // Event 2 ended at 950 and event 6 starts at 1500, so neither touches the range, whatever the
  // limit.
  EXPECT_EQ(ids_of(*store().events_between(1000, 1200, 10)), (std::vector<std::int64_t>{3, 4, 5}));

  // A NULL leg and a NULL detail read as an empty leg and empty text rather than as an error.
  EXPECT_EQ(*store().event(3), std::optional<Event>(Event{3, 200, std::nullopt, EventKind::vpn, Severity::ok, {}, ""}));
  // The bound is inclusive and keeps its fraction: at 1499.9 the band change at 1500 has not
  // happened yet and the one at 1000 is the last, while at 1500.0 it is the answer itself.
  EXPECT_EQ(*store().last_event_ts(EventKind::band_change, 1499.9), std::optional<double>(1000.0));
  EXPECT_EQ(*store().last_event_ts(EventKind::band_change, 1500.0), std::optional<double>(1500.0));
  EXPECT_EQ(*store().last_event_ts(EventKind::band_change, 999.0), std::nullopt);
}

TEST_F(ReadTest, EventsBetweenKeepsTheNewestOfThreeOverlapping) {
  const std::int64_t a = *store().open_event(100, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "");
  const std::int64_t b = *store().open_event(200, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "");
  const std::int64_t c = *store().open_event(300, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "");
  ASSERT_TRUE(store().close_event(a, 400));
  // All three overlap the range: a ends at 400, after 350, and b and c are still open. The limit
  // drops a, the oldest start, and the two that remain are returned oldest first.
  EXPECT_EQ(ids_of(*store().events_between(350, 1000, 2)), (std::vector<std::int64_t>{b, c}));
}
