// Writing the history: each write is checked on the file through a plain SQLite connection, as
// another program reading history.db would see it.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/model/score.hpp"

#include "store/history_rows.hpp"
#include "support/raw_sqlite.hpp"

namespace {

using tolvaran::EventKind;
using tolvaran::EventLeg;
using tolvaran::MinuteRow;
using tolvaran::OpenSeverity;
using tolvaran::Severity;
using tolvaran::TestRecord;
using tolvaran::store::Event;
using tolvaran::store::orphan_suffix;
using tolvaran::test_support::check_at;
using tolvaran::test_support::minute_at;
using Raw = tolvaran::test_support::RawSqlite;
using Rows = std::vector<std::vector<std::string>>;

// Adds nothing to HistoryFile: the tests take store() and the path db() from it. They count whole
// tables and expect the first network to get number 1, so each test has to start from an empty
// history.
class WriteTest : public tolvaran::test_support::HistoryFile {};

// Held as a std::string so that "utun3" + suffix concatenates and a bare suffix can stand as a
// cell in Rows.
const std::string suffix(orphan_suffix);

}  // namespace

// One put_minute has to fill three tables: the minute row with its columns, the queue line, and
// the number of a network seen for the first time. The columns are derived from the record, while
// the row text is the record's full JSON.
TEST_F(WriteTest, AMinuteIsStoredWithItsColumnsAndQueuedAsTheSameText) {
  MinuteRow m = minute_at(1700000040);
  // The edge figures are all different, so an edge_p50 of 9.5 can only come from p50 and not from
  // a neighbouring field.
  m.edge = tolvaran::Stats{
      .count = 60, .loss = 0.0, .p50 = 9.5, .p75 = 10.0, .p95 = 11.0, .jitter = 1.0, .last = 9.0, .max = 12.0};
  ASSERT_TRUE(store().put_minute(m));
  // The lag figure of the internet leg: p75 20 + 1.5 × jitter 2, nothing lost.
  ASSERT_EQ(tolvaran::score::lag_ms(m.internet), std::optional<double>(23.0));

  Raw raw(db());
  // Every cell is compared as text: a real keeps its decimal point, as in 23.0, and an integer
  // such as watched has none. A column that changed its storage type would show here even with an
  // equal value.
  EXPECT_EQ(raw.rows("SELECT ts, lag, local_p50, edge_p50, internet_p50, network, watched FROM minute"),
            (Rows{{"1700000040", "23.0", "2.5", "9.5", "18.25", "net-a", "1"}}));
  EXPECT_EQ(raw.one("SELECT row FROM minute"), m.to_json());
  // The queue line carries the minute's own ts, not the time of writing, and its text must equal
  // the row column byte for byte.
  EXPECT_EQ(raw.rows("SELECT ts, line FROM queue"), (Rows{{"1700000040", m.to_json()}}));
  EXPECT_EQ(raw.rows("SELECT n, fingerprint FROM network_number"), (Rows{{"1", "net-a"}}));
}

TEST_F(WriteTest, AbsentFiguresAndNetworkStoreNull) {
  // The empty second argument is the network's fingerprint. For a minute it is stored as NULL and
  // gets no row in network_number, yet the minute is still queued.
  MinuteRow m = minute_at(60, "");
  // A count of 0 also empties internet_p50, so a leg without samples reads as NULL rather than as
  // a measured 0.
  m.internet = tolvaran::Stats{};  // count 0: no lag
  ASSERT_TRUE(store().put_minute(m));
  Raw raw(db());
  EXPECT_EQ(raw.rows("SELECT lag, edge_p50, internet_p50, network FROM minute"),
            (Rows{{"NULL", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM network_number"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "1");
}

// Watched is 1 unless the minute is captive or its blocked list contains the leg "local". Blocks
// on the edge or internet legs alone leave it at 1.
TEST_F(WriteTest, WatchedFollowsTheSignInPageAndTheRouterLeg) {
  struct Case {
    const char* name;
    bool captive;
    std::vector<std::string> blocked_legs;
    const char* watched;
  };
  // In the third case "local" stands after "edge", so a check of just the first blocked entry
  // would wrongly give 1.
  const std::vector<Case> cases = {
      {"plain", false, {}, "1"},
      {"captive", true, {}, "0"},
      {"router leg blocked", false, {"edge", "local"}, "0"},
      {"other legs blocked", false, {"edge", "internet"}, "1"},
  };
  std::int64_t ts = 0;
  for (const Case& c : cases) {
    // Each case takes its own minute, 60, 120, 180 and 240. The query by ts then finds this case's
    // row, and no case replaces the row of an earlier one.
    MinuteRow m = minute_at(ts += 60);
    m.captive = c.captive;
    for (const std::string& leg : c.blocked_legs) {
      // from_word yields nothing for a word it does not know. The assertion ends the test there,
      // so a mistyped leg in the table cannot pass as an unblocked one.
      const auto blocked_leg = tolvaran::wire::blocked_leg_words.from_word(leg);
      ASSERT_TRUE(blocked_leg) << leg;
      m.blocked.push_back(
          tolvaran::wire::BlockedProbe{.leg = *blocked_leg, .instrument = "icmp", .reason = "refused", .since = 1});
    }
    ASSERT_TRUE(store().put_minute(m));
    Raw raw(db());
    EXPECT_EQ(raw.one("SELECT watched FROM minute WHERE ts = " + std::to_string(ts)), c.watched) << c.name;
  }
}

// ts identifies a minute, so the later write replaces the row. The queue only appends: both
// versions stay in it, in the order they were written.
TEST_F(WriteTest, TheSameMinuteTwiceLeavesOneRowAndTwoLines) {
  MinuteRow first = minute_at(120);
  MinuteRow second = minute_at(120);
  // Changes the JSON of the second record. With two equal texts the test could not tell which
  // write the surviving row came from.
  second.load = tolvaran::load::Tag::loaded;
  ASSERT_TRUE(store().put_minute(first));
  ASSERT_TRUE(store().put_minute(second));
  Raw raw(db());
  EXPECT_EQ(raw.column("SELECT row FROM minute"), (std::vector<std::string>{second.to_json()}));
  EXPECT_EQ(raw.column("SELECT line FROM queue ORDER BY id"),
            (std::vector<std::string>{first.to_json(), second.to_json()}));
}

// The row, the network's number and the queue line are written as one unit. When the queue insert
// fails, the whole write must be undone and the error returned to the caller.
TEST_F(WriteTest, AFailedQueueLineLeavesNeitherRowNorNumber) {
  {
    Raw raw(db());
    // The trigger is part of the file's schema, so it also acts on the store's own connection and
    // outlives this block. RAISE(ABORT) fails the insert with the given message, which comes back
    // below after the prefix "sqlite: ".
    raw.must("CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'queue refused'); END;");
  }
  auto minute = store().put_minute(minute_at(60));
  ASSERT_FALSE(minute);
  EXPECT_EQ(minute.error().text(), "sqlite: queue refused");
  auto test = store().put_test(check_at(60));
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().text(), "sqlite: queue refused");
  // Opening succeeds despite the trigger because an open event writes no queue line. Only the
  // closing touches the queue, and so only the closing fails.
  const std::int64_t open = *store().open_event(60, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "no answer");
  auto close = store().close_event(open, 120);
  ASSERT_FALSE(close);

  Raw raw(db());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM minute"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM tests"), "0");
  // Both refused records name a network, so a number kept here would mean that numbering ran
  // outside the undone write.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM network_number"), "0");
  EXPECT_EQ(raw.one("SELECT ended_ts FROM events"), "NULL");  // still open: its line was not written
  raw.must("DROP TRIGGER refuse");
  // Nothing is left half-open on the connection: the next write goes through.
  ASSERT_TRUE(store().put_minute(minute_at(60)));
  // Just the retry is queued: the three refused writes have left no line behind.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "1");
}

// The first record fills the optional figures and the second leaves them out, so both forms are
// checked in the columns and in the JSON.
TEST_F(WriteTest, ACheckIsStoredWithItsColumnsAndQueued) {
  TestRecord t = check_at(1700000100);
  t.ping_idle = 12.5;
  t.bytes = 123456789;
  t.vpn = "utun3";
  ASSERT_TRUE(store().put_test(t));
  // An empty network is stored in tests as an empty string, where a minute stores NULL. In both
  // cases it gets no number.
  TestRecord failed = check_at(1700000200, "");
  // A failed check is stored and queued like any other. Its missing speed becomes NULL, not 0,
  // while up_mbps keeps the 40.0 it was given.
  failed.ok = false;
  failed.down_mbps.reset();
  ASSERT_TRUE(store().put_test(failed));

  Raw raw(db());
  EXPECT_EQ(
      raw.rows("SELECT ts, kind, engine, down_mbps, up_mbps, ping_idle, ping_loaded, jitter, bytes, ok, network "
               "FROM tests ORDER BY ts"),
      (Rows{{"1700000100", "content", "cloudflare", "250.5", "40.0", "12.5", "NULL", "NULL", "123456789", "1", "net-a"},
            {"1700000200", "content", "cloudflare", "NULL", "40.0", "NULL", "NULL", "NULL", "NULL", "0", ""}}));
  EXPECT_EQ(raw.column("SELECT row FROM tests ORDER BY ts"), (std::vector<std::string>{t.to_json(), failed.to_json()}));
  EXPECT_EQ(raw.column("SELECT line FROM queue ORDER BY id"),
            (std::vector<std::string>{t.to_json(), failed.to_json()}));
  // The empty network is no network.
  EXPECT_EQ(raw.column("SELECT fingerprint FROM network_number"), (std::vector<std::string>{"net-a"}));
}

// close_event receives only an id and an end time, so kind, leg, severity, start and detail of the
// line must be read back from the events row.
TEST_F(WriteTest, ClosingAnEventQueuesItsLineFromTheStoredRow) {
  const std::int64_t id = *store().open_event(1000, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "no answer");
  // The empty braces mean no leg. The queued line then omits the "leg" key altogether instead of
  // carrying an empty value.
  const std::int64_t quiet = *store().open_event(1010, EventKind::dns_failing, Severity::warn, {}, "");
  EXPECT_EQ(*store().queue_len(), 0);  // open events are not queued

  ASSERT_TRUE(store().close_event(id, 1090));
  // The new detail replaces the empty one before the line is built, so both the row and the line
  // say "resolver silent".
  ASSERT_TRUE(store().close_event_with_detail(quiet, 1100, "resolver silent"));
  ASSERT_TRUE(store().close_event(id, 1095));   // a second closing queues a second line
  ASSERT_TRUE(store().close_event(999, 1100));  // an unknown id queues nothing

  Raw raw(db());
  EXPECT_EQ(raw.rows("SELECT id, ended_ts, detail FROM events ORDER BY id"),
            (Rows{{std::to_string(id), "1095", "no answer"}, {std::to_string(quiet), "1100", "resolver silent"}}));
  // The queue's ts is the start of the event, not its end: closing event 1000 at 1090 and again at
  // 1095 gives two lines under 1000, each with the end time of its own closing.
  EXPECT_EQ(
      raw.rows("SELECT ts, line FROM queue ORDER BY id"),
      (Rows{
          {"1000",
           R"({"type":"event","kind":"outage","leg":"wan","ts":1000,"ended_ts":1090,"severity":"bad","detail":"no answer"})"},
          {"1010",
           R"({"type":"event","kind":"dns-failing","ts":1010,"ended_ts":1100,"severity":"warn","detail":"resolver silent"})"},
          {"1000",
           R"({"type":"event","kind":"outage","leg":"wan","ts":1000,"ended_ts":1095,"severity":"bad","detail":"no answer"})"}}));
}

// A row another version of the agent wrote, with a kind and a severity outside this one's words,
// reads with its words as stored, matches none of the known kinds, and goes out as it was stored.
TEST_F(WriteTest, AnEventOfWordsOutsideTheJournalsKeepsThem) {
  {
    Raw raw(db());
    raw.must(
        "INSERT INTO events (id, ts, kind, severity, leg, detail) VALUES (5, 2000, 'wifi-roam', 'minor', '', 'x')");
  }
  // The star takes the value out of the call's result. What remains is an optional, which is empty
  // when no row has that id.
  const std::optional<Event> read = *store().event(5);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind.word(), "wifi-roam");
  EXPECT_EQ(read->kind.known(), std::nullopt);
  EXPECT_EQ(read->severity.word(), "minor");
  EXPECT_EQ(read->severity.known(), std::nullopt);
  // An unknown kind must compare unequal to the known ones, or code that branches on a kind would
  // treat this row as one of them.
  for (const EventKind k : {EventKind::roam, EventKind::outage, EventKind::away}) EXPECT_FALSE(read->kind == k);

  ASSERT_TRUE(store().close_event(5, 2030));
  Raw raw(db());
  EXPECT_EQ(raw.one("SELECT line FROM queue"),
            R"({"type":"event","kind":"wifi-roam","ts":2000,"ended_ts":2030,"severity":"minor","detail":"x"})");
}

// The leg as another agent may have stored it: a word this agent only reads, one outside the
// words, none and NULL. Each reads as stored and goes out as stored; the last two leave no leg.
TEST_F(WriteTest, AnEventsLegReadsAndGoesOutAsStored) {
  {
    Raw raw(db());
    raw.must(
        "INSERT INTO events (id, ts, kind, severity, leg, detail) VALUES"
        " (1, 100, 'outage', 'critical', 'beyond', ''), (2, 200, 'outage', 'critical', 'Edge', ''),"
        " (3, 300, 'captive', 'warn', '', ''), (4, 400, 'captive', 'warn', NULL, '')");
  }
  struct Case {
    std::int64_t id;
    std::optional<EventLeg> known;
    std::string_view word;
    std::string_view line;
  };
  // Words match by exact case, so "Edge" is not a known leg and yet keeps its capital in the line.
  // The cases stand in order of id, which is also the order of closing, so their lines can be
  // compared with the queue as a whole.
  const Case cases[] = {
      {1, EventLeg::beyond, "beyond",
       R"({"type":"event","kind":"outage","leg":"beyond","ts":100,"ended_ts":160,"severity":"critical","detail":""})"},
      {2, std::nullopt, "Edge",
       R"({"type":"event","kind":"outage","leg":"Edge","ts":200,"ended_ts":260,"severity":"critical","detail":""})"},
      {3, std::nullopt, "",
       R"({"type":"event","kind":"captive","ts":300,"ended_ts":360,"severity":"warn","detail":""})"},
      {4, std::nullopt, "",
       R"({"type":"event","kind":"captive","ts":400,"ended_ts":460,"severity":"warn","detail":""})"},
  };
  for (const Case& c : cases) {
    const std::optional<Event> read = *store().event(c.id);
    ASSERT_TRUE(read) << c.id;
    EXPECT_EQ(read->leg.known(), c.known) << c.id;
    EXPECT_EQ(read->leg.word(), c.word) << c.id;
    // Each row starts at its id times 100, so every event lasts 60 seconds: id 3 runs from 300 to
    // 360.
    ASSERT_TRUE(store().close_event(c.id, c.id * 100 + 60));
  }
  Raw raw(db());
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.emplace_back(c.line);
  EXPECT_EQ(raw.column("SELECT line FROM queue ORDER BY id"), lines);
}

// put_away takes both ends at once, so the row never exists in an open state and needs no later
// close_event, the call that would queue it.
TEST_F(WriteTest, AwayRowsAreClosedAndNotQueued) {
  const std::int64_t id = *store().put_away(500, 800, "asleep");
  Raw raw(db());
  EXPECT_EQ(raw.rows("SELECT id, ts, ended_ts, kind, severity, leg, detail FROM events"),
            (Rows{{std::to_string(id), "500", "800", "away", "ok", "", "asleep"}}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "0");
}

// The two calls choose different end times. close_orphan_intervals ends a row at the given moment,
// while close_orphans knows no such moment and ends a row one second after its start.
TEST_F(WriteTest, OrphansAreEndedWithTheSuffixAndNotQueued) {
  {
    Raw raw(db());
    raw.must(
        "INSERT INTO events (id, ts, ended_ts, kind, detail) VALUES"
        " (1, 100, NULL, 'vpn', 'utun3'),"    // an interval kind that began before `at`
        " (2, 100, NULL, 'tether', NULL),"    // the same, NULL detail
        " (3, 400, NULL, 'vpn', 'later'),"    // began at `at`: left for close_orphans
        " (4, 100, NULL, 'outage', NULL),"    // not an interval kind
        " (5, 100, 150, 'vpn', 'closed');");  // already closed
  }
  const auto& kinds = tolvaran::store::orphan_interval_kinds;
  // Without a moment to end them at, no interval is closed, and all four open rows are still there
  // for the next call.
  EXPECT_EQ(*store().close_orphan_intervals(kinds, std::nullopt), 0);
  // Only rows 1 and 2 qualify, and both end at 400. This call has to run before close_orphans,
  // which would have ended row 1 at 101.
  EXPECT_EQ(*store().close_orphan_intervals(kinds, 400), 2);
  EXPECT_EQ(*store().close_orphans(), 2);

  Raw raw(db());
  // The suffix is appended to an existing detail and stands alone where the detail was NULL. Plain
  // SQL concatenation with NULL would have given NULL. Row 5 was already closed and keeps both its
  // end and its text.
  EXPECT_EQ(raw.rows("SELECT id, ended_ts, detail FROM events ORDER BY id"), (Rows{{"1", "400", "utun3" + suffix},
                                                                                   {"2", "400", suffix},
                                                                                   {"3", "401", "later" + suffix},
                                                                                   {"4", "101", suffix},
                                                                                   {"5", "150", "closed"}}));
  // Spells the text out, because the rows above are compared with the same constant and would
  // match whatever it said.
  EXPECT_EQ(suffix, " \xC2\xB7 the agent stopped measuring while this was open, so when it ended is not known");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "0");
}

TEST_F(WriteTest, MetaKeysAreSetReplacedAndDeleted) {
  namespace key = tolvaran::store::meta_key;
  // A key that was never set reads as an empty optional inside a successful result, so absence is
  // not an error.
  EXPECT_EQ(*store().meta_get(key::tenant), std::nullopt);
  ASSERT_TRUE(store().meta_set(key::tenant, "acme"));
  ASSERT_TRUE(store().meta_set(key::tenant, "acme-two"));
  EXPECT_EQ(*store().meta_get(key::tenant), std::optional<std::string>("acme-two"));
  ASSERT_TRUE(store().meta_delete(key::tenant));
  ASSERT_TRUE(store().meta_delete(key::tenant));  // absent: no error
  EXPECT_EQ(*store().meta_get(key::tenant), std::nullopt);

  // A leave deletes these, in this order; the panel's notices and the update switch stay.
  EXPECT_EQ(std::vector<std::string_view>(key::deleted_on_leave.begin(), key::deleted_on_leave.end()),
            (std::vector<std::string_view>{"probe_config", "probe_config_agent", "upload_limits", "tenant", "badge",
                                           "dashboard_url", "update_notice", "incompatible_agent_version",
                                           "last_upload_ts", "last_upload_error", "upload_failures",
                                           "upload_failing_since", "upload_dropped_lines", "upload_from_ts"}));
}

TEST_F(WriteTest, TheStoredTenantIsShownOnlyAsTheSinksWordsAcceptIt) {
  // An earlier version kept the sink's name as sent: read back, a name that could write to a
  // terminal is none, as it would have been had enrolment refused it.
  struct Case {
    std::string stored;
    std::optional<std::string> shown;
  };
  // Outer spaces are trimmed, but a name with a control character is refused whole rather than
  // stripped of it. A name of nothing but blanks counts as none, and so does one of 121 letters.
  // The literal is split after \x9B because a hex escape would otherwise take in the digits 31 as
  // well.
  const Case cases[] = {
      {" Acme Fibre ", "Acme Fibre"},
      {"Fibre \aCo\nLine2", std::nullopt},
      {"\x1B[2J\x1B[31mAcme", std::nullopt},
      {"Acme\xC2\x9B" "31m", std::nullopt},  // U+009B, the one-character escape introducer
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {std::string(121, 'a'), std::nullopt},
      {"\xD7\xA1\xD7\x99\xD7\x91 \xD7\x90\xD7\x95\xD7\xA4\xD7\x98\xD7\x99",
       "\xD7\xA1\xD7\x99\xD7\x91 \xD7\x90\xD7\x95\xD7\xA4\xD7\x98\xD7\x99"},  // right to left
  };
  namespace key = tolvaran::store::meta_key;
  EXPECT_EQ(tolvaran::store::load_tenant(store()), std::nullopt) << "no key";
  for (const Case& c : cases) {
    // Each case overwrites the same key, so load_tenant sees just the value under test.
    ASSERT_TRUE(store().meta_set(key::tenant, c.stored));
    EXPECT_EQ(tolvaran::store::load_tenant(store()), c.shown) << c.stored;
  }
}

// Rows are dropped when their ts is below the cut, so a row exactly on it stays. Minutes, checks
// and events share the first number of days; the queue has its own, second one.
TEST_F(WriteTest, PruneKeepsTheCutSecondAndDropsWhatIsOlder) {
  const double now = 1700000000.75;  // cut toward zero: the 7-day cut is 1699395200
  const std::int64_t cut = 1700000000 - 7 * 86400;
  ASSERT_TRUE(store().put_minute(minute_at(cut, "kept")));
  // Networks are numbered in order of first use: "kept" is 1, "gone" is 2 and "gone-too" is 3.
  ASSERT_TRUE(store().put_minute(minute_at(cut - 1, "gone")));
  ASSERT_TRUE(store().put_test(check_at(cut - 1, "gone-too")));
  ASSERT_TRUE(store().put_test(check_at(cut + 5, "kept")));
  // Being open does not protect an event: this one goes by its start time like any closed row.
  ASSERT_TRUE(store().open_event(cut - 1, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "open and old"));
  ASSERT_TRUE(store().open_event(cut, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "open at the cut"));
  // The queue's cut is two days back, at 1699827200. The lines queued by the minutes and checks
  // above are about seven days old, so they go too and only "queue-kept" is left.
  ASSERT_TRUE(store().queue_push(1700000000 - 2 * 86400 - 1, "queue-old"));
  ASSERT_TRUE(store().queue_push(1700000000 - 2 * 86400, "queue-kept"));

  ASSERT_TRUE(store().prune(7, 2, now));
  Raw raw(db());
  EXPECT_EQ(raw.column("SELECT ts FROM minute"), (std::vector<std::string>{std::to_string(cut)}));
  EXPECT_EQ(raw.column("SELECT ts FROM tests"), (std::vector<std::string>{std::to_string(cut + 5)}));
  EXPECT_EQ(raw.column("SELECT detail FROM events"), (std::vector<std::string>{"open at the cut"}));
  EXPECT_EQ(raw.column("SELECT line FROM queue"), (std::vector<std::string>{"queue-kept"}));
  // Networks only the pruned rows named lose their numbers; a new one never takes an old number.
  EXPECT_EQ(raw.rows("SELECT n, fingerprint FROM network_number"), (Rows{{"1", "kept"}}));
  ASSERT_TRUE(store().put_minute(minute_at(cut + 60, "gone")));
  // "gone" had number 2 before the pruning and now gets 4. Reusing 2 or 3 would let one number
  // stand for two different networks over time.
  EXPECT_EQ(raw.one("SELECT n FROM network_number WHERE fingerprint = 'gone'"), "4");

  // Counts of days far beyond any calendar hold the cut at the end of the range, not wrap it.
  ASSERT_TRUE(store().prune(std::numeric_limits<std::int64_t>::max(), -std::numeric_limits<std::int64_t>::max(), now));
  // The two minutes are the one at the cut and the one added 60 seconds after it.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM minute"), "2");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM queue"), "0");
}
