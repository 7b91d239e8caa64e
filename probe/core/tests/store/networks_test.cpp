// The networks history remembers and the reliability figure of the current one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tolvaran/core/store/rows.hpp"
#include "tolvaran/core/store/store.hpp"

#include "store/history_rows.hpp"
#include "support/raw_sqlite.hpp"

namespace {

namespace store = tolvaran::store;
using store::Interval;
using store::KeptNetwork;
using store::MinuteNetwork;
using store::WatchedRow;
using tolvaran::EventKind;
using tolvaran::EventLeg;
using tolvaran::MinuteRow;
using tolvaran::OpenSeverity;
using tolvaran::Severity;
using tolvaran::Store;
using tolvaran::test_support::check_at;
using tolvaran::test_support::minute_at;
using Raw = tolvaran::test_support::RawSqlite;

// Each test of this fixture starts on an empty history.db that SetUp has opened through store().
// States that put_minute and put_test cannot produce are written with a second SQLite connection
// to the same file, and the answer is then read back through the store. The StoreUnwatched tests
// call free functions on plain lists and need no file.
class NetworksTest : public tolvaran::test_support::HistoryFile {};

// Works on its own copy of the minute. The minute must carry a network, because the pointer is
// followed unchecked: minute_at with an empty fingerprint leaves it unset.
MinuteRow with_public(MinuteRow m, std::string ip, std::optional<std::string> country) {
  m.network->public_addr = tolvaran::wire::PublicAddr{.ip = std::move(ip), .country = std::move(country), .colo = {}};
  return m;
}

// A minute of net-a at every multiple of 60 from `first` to `last`.
void minutes(Store& s, std::int64_t first, std::int64_t last) {
  // Both ends are included. A failed assertion leaves only this helper, so the calling test still
  // runs on.
  for (std::int64_t ts = first; ts <= last; ts += 60) ASSERT_TRUE(s.put_minute(minute_at(ts)));
}

}  // namespace

TEST_F(NetworksTest, KeptNetworksWithoutANumberTableNumberByFirstSighting) {
  // A file no migration touched: no `network_number` table, read through a store that runs
  // nothing on open.
  store_.reset();
  // The empty ending is the database itself. The -wal and -shm files must go with it, or SQLite
  // could apply the old journal to the new file. The store is closed first so that nothing holds
  // them open.
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(db().string() + end);
  {
    // The braces close this connection before the store opens the file.
    Raw raw(db());
    raw.must(
        "CREATE TABLE minute (ts INTEGER PRIMARY KEY, row TEXT NOT NULL,"
        " lag REAL, local_p50 REAL, edge_p50 REAL, internet_p50 REAL, network TEXT);"
        "CREATE TABLE tests (ts INTEGER PRIMARY KEY, kind TEXT, engine TEXT, down_mbps REAL, up_mbps REAL,"
        " ping_idle REAL, ping_loaded REAL, jitter REAL, bytes INTEGER, ok INTEGER, network TEXT, row TEXT);");
    // Inserted out of time order, so the numbers can only come out right if they follow the times:
    // a is first seen at 120, b at 200 and c at 300, giving 1, 2 and 3. The minute at 60 has no
    // network and must not take a number.
    for (const MinuteRow& m :
         {minute_at(300, "c"), with_public(minute_at(120, "a"), "192.0.2.1", "DE"),
          with_public(minute_at(180, "a"), "192.0.2.2", std::nullopt), minute_at(240, "a"), minute_at(60, "")}) {
      // The fingerprint goes into the column as well as the text; a minute without one gets NULL
      // there. The JSON is pasted between single quotes, so it must not hold one itself.
      raw.must("INSERT INTO minute (ts, row, network) VALUES (" + std::to_string(m.ts) + ", '" + m.to_json() + "', " +
               (m.network && !m.network->fingerprint.empty() ? "'" + m.network->fingerprint + "'" : "NULL") + ")");
    }
    // The row texts are empty objects, so b can be known only by its network column.
    raw.must(
        "INSERT INTO tests (ts, kind, network, row) VALUES (200, 'content', 'b', '{}'), (400, 'content', 'b', '{}')");
  }
  // Opened beside the fixture's store, which stays empty here: store() must not be used in the
  // rest of this test.
  auto s = Store::open_existing(db());
  ASSERT_TRUE(s) << s.error().text();
  auto kept = s->kept_networks();
  ASSERT_TRUE(kept) << kept.error().text();
  // After the fingerprint come first sighting, last sighting, count of minutes, number, address
  // and country. For a, the minutes 120, 180 and 240 make three. The address comes from 180, since
  // 240 has none, and the DE of minute 120 is not borrowed to fill the missing country.
  EXPECT_EQ(*kept, (std::vector<KeptNetwork>{
                       // The newest minute with an address gives it, even without a country.
                       {"a", 120, 240, 3, 1, "192.0.2.2", std::nullopt},
                       // Seen only in checks: no minutes, its checks' times.
                       {"b", 200, 400, 0, 2, std::nullopt, std::nullopt},
                       {"c", 300, 300, 1, 3, std::nullopt, std::nullopt},
                   }));
}

TEST_F(NetworksTest, ANetworkWithoutANumberShowsTheNextOneAfterTheSequence) {
  // The two writes give a number 1 and b number 2; the raw rows below get none, as they bypass the
  // store.
  ASSERT_TRUE(store().put_minute(minute_at(60, "a")));
  ASSERT_TRUE(store().put_test(check_at(120, "b")));
  {
    Raw raw(db());
    // SQLite keeps the highest AUTOINCREMENT value here. Raising it to 5 stands for numbers 3 to 5
    // having been issued and their rows removed, so c and d must be shown as 6 and 7, not 3 and 4.
    raw.must("UPDATE sqlite_sequence SET seq = 5 WHERE name = 'network_number'");
    raw.must("INSERT INTO minute (ts, row, network) VALUES (180, '{}', 'c'), (240, '{}', 'd')");
  }
  auto kept = store().kept_networks();
  ASSERT_TRUE(kept) << kept.error().text();
  std::vector<std::pair<std::string, std::uint32_t>> numbers;
  for (const KeptNetwork& n : *kept) numbers.emplace_back(n.fingerprint, n.number);
  EXPECT_EQ(numbers, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 2}, {"c", 6}, {"d", 7}}));
  // Only a preview: nothing was written.
  Raw raw(db());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM network_number"), "2");
  // The last issued number is reported apart from the list, because the highest number still
  // present, 2, would not reveal it.
  EXPECT_EQ(*store().network_numbers(), (store::NetworkNumbering{.numbers = {{"a", 1}, {"b", 2}}, .last_issued = 5}));
}

TEST_F(NetworksTest, MinuteNetworksLeaveOutUnknownKindsAndEmptyFingerprints) {
  MinuteRow tether = minute_at(120, "t");
  tether.network->kind = tolvaran::wire::NetworkKind::tether;
  ASSERT_TRUE(store().put_minute(minute_at(60, "p")));
  ASSERT_TRUE(store().put_minute(tether));
  ASSERT_TRUE(store().put_minute(minute_at(180, "")));
  ASSERT_TRUE(store().put_minute(with_public(minute_at(300, "q"), "192.0.2.9", "FR")));
  {
    Raw raw(db());
    // Kinds are matched by exact word, so x with its capital letter is unknown, and y has no kind
    // at all. Both have a fingerprint in the column, so it is the kind that drops them.
    raw.must(
        "INSERT INTO minute (ts, row, network) VALUES"
        " (240, '{\"network\":{\"kind\":\"Public\"}}', 'x'), (270, '{\"network\":{}}', 'y')");
  }
  // The start is included and the end is not: p at 60 is returned, q at 300 is left out.
  auto networks = store().minute_networks_between(60, 300);
  ASSERT_TRUE(networks) << networks.error().text();
  EXPECT_EQ(*networks, (std::vector<MinuteNetwork>{{60, "p", tolvaran::wire::NetworkKind::private_},
                                                   {120, "t", tolvaran::wire::NetworkKind::tether}}));

  auto with_address = store().public_minutes_between(0, 1000);
  ASSERT_TRUE(with_address) << with_address.error().text();
  ASSERT_EQ(with_address->size(), 1u);
  // Compares the whole row, so the address reader must return every field as it was stored.
  EXPECT_EQ(with_address->at(0), with_public(minute_at(300, "q"), "192.0.2.9", "FR"));
}

// A minute covers the 60 s from its timestamp. Times 180 s apart leave 120 s bare, which still
// counts as watched; 181 s apart leave 121 s, and the gap is reported from t + 60 to t + 181. The
// edges of the window follow the same limit: a lone minute at t + 200 in a 400 s window leaves 200
// s before it and 140 s after it.
TEST(StoreUnwatched, GapsOfMoreThanTwoMinutesAreUnwatched) {
  const double t = 1'000'000.0;
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;
    double window;
    double at;
    std::vector<Interval> want;
  };
  const std::vector<Case> cases = {
      {"three minutes apart", {1'000'000, 1'000'180}, 240.0, t + 240, {}},
      {"a second more", {1'000'000, 1'000'181}, 241.0, t + 241, {{t + 60, t + 181}}},
      {"open at both ends", {1'000'200}, 400.0, t + 400, {{t, t + 200}, {t + 260, t + 400}}},
      {"nothing measured", {}, 604800.0, t, {{t - 604800, t}}},
  };
  for (const Case& c : cases) EXPECT_EQ(store::unwatched_of(c.times, c.window, c.at), c.want) << c.name;
}

TEST(StoreUnwatched, TheWindowSpansTheLastDayOfWatchedMinutes) {
  const double at = 10'000'000.0;
  // Gives n rows, oldest first, the newest one step before `at` and the oldest n steps before it.
  auto rows = [&](std::size_t n, std::int64_t step) {
    std::vector<WatchedRow> out;
    for (std::size_t i = n; i > 0; --i)
      out.push_back({static_cast<std::int64_t>(at) - static_cast<std::int64_t>(i) * step, "a"});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<WatchedRow> rows;
    double window;
    std::size_t kept;
  };
  // The window reaches back to the 1440th newest minute, held between one day and seven. With
  // fewer minutes it is the full week. At 120 s steps it is 1440 × 120 = 172800 s; 30 s steps
  // would give 43200 s and are raised to 86400. At 600 s steps it is cut to 604800 s, which keeps
  // 604800 / 600 = 1008 rows, the one exactly on the edge included.
  const std::vector<Case> cases = {
      {"a minute short of a day", rows(1439, 60), 604800.0, 1439}, {"a day of minutes", rows(1440, 60), 86400.0, 1440},
      {"a day spread over two", rows(1440, 120), 172800.0, 1440},  {"never under a day", rows(1440, 30), 86400.0, 1440},
      {"never over a week", rows(1440, 600), 604800.0, 1008},
  };
  for (const Case& c : cases) {
    const store::ReliabilityWindow w = store::reliability_window(c.rows, std::string("a"), at);
    EXPECT_EQ(w.window_s, c.window) << c.name;
    EXPECT_EQ(w.times.size(), c.kept) << c.name;
  }
}

TEST_F(NetworksTest, NoMinutesGiveNoScore) {
  auto figure = store().reliability(1'700'000'000.0);
  ASSERT_TRUE(figure) << figure.error().text();
  // An empty history is a success with the default figure, not an error. The checks below pin that
  // default: no score rather than zero, and a window of one day.
  EXPECT_EQ(*figure, store::ReliabilityFigure{});
  EXPECT_EQ(figure->score, std::nullopt);
  EXPECT_EQ(figure->watched_s, 0.0);
  EXPECT_EQ(figure->window_s, 86400.0);
}

TEST_F(NetworksTest, OtherNetworksSignInPagesAndABlockedRouterLegAreUnwatched) {
  // A multiple of 60, as minute timestamps are. `at` lies 30 s into the newest minute, so that
  // minute counts for 30 s only.
  const std::int64_t T = 1'700'000'040;
  const double at = T + 30.0;
  // Writes three minutes over those already stored at the same times. Each starts again from
  // minute_at, so no change carries over from the call before. Three are needed: two would leave a
  // gap of 120 s, which still counts as watched.
  auto set_middle = [&](const std::function<void(MinuteRow&)>& change) {
    for (std::int64_t ts = T - 300; ts <= T - 180; ts += 60) {
      MinuteRow m = minute_at(ts);
      change(m);
      ASSERT_TRUE(store().put_minute(m));
    }
  };
  // Eleven minutes: ten full ones and 30 s of the last make 630 s. Losing T - 300 to T - 120 takes
  // off 180 s and leaves 450 s.
  minutes(store(), T - 600, T);
  EXPECT_EQ(store().reliability(at)->watched_s, 630.0);

  // Three minutes in the middle leave a stretch of 180 s uncovered, however they are lost.
  set_middle([](MinuteRow& m) { m.network->fingerprint = "net-b"; });
  EXPECT_EQ(store().reliability(at)->watched_s, 450.0);
  set_middle([](MinuteRow& m) { m.captive = true; });
  EXPECT_EQ(store().reliability(at)->watched_s, 450.0);
  set_middle([](MinuteRow& m) {
    m.blocked.push_back(tolvaran::wire::BlockedProbe{
        .leg = tolvaran::wire::BlockedLeg::local, .instrument = "icmp", .reason = "no", .since = 0});
  });
  EXPECT_EQ(store().reliability(at)->watched_s, 450.0);
  // An empty change puts the plain minutes back, which shows that the figure is worked out from
  // the present rows.
  set_middle([](MinuteRow&) {});
  EXPECT_EQ(store().reliability(at)->watched_s, 630.0);

  // The newest minute decides the network: on net-b only that one minute counts.
  ASSERT_TRUE(store().put_minute(minute_at(T, "net-b")));
  EXPECT_EQ(store().reliability(at)->watched_s, 30.0);
  // Minutes after `at` are not looked at.
  ASSERT_TRUE(store().put_minute(minute_at(T + 60, "net-c")));
  EXPECT_EQ(store().reliability(at)->watched_s, 30.0);
}

TEST_F(NetworksTest, ADayOfWatchingIsChargedItsOutagesAndDisruptions) {
  const std::int64_t T = 1'700'000'040;
  const double at = T + 30.0;
  // The oldest of these 1440 minutes is 86370 s before `at`, so the window is raised to a day. The
  // extra 30 s at its start is too short a gap to be unwatched, hence a full 86400 s watched
  // below.
  minutes(store(), T - 1439 * 60, T);
  // 864 s of outage is 1 % of the day; a 60 s disruption costs 50 × (300 + 60) / 86400 points.
  const std::int64_t outage = *store().open_event(T - 40000, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "");
  ASSERT_TRUE(store().close_event(outage, T - 40000 + 864));
  const std::int64_t disruption =
      *store().open_event(T - 20000, EventKind::disruption, Severity::warn, EventLeg::wan, "");
  ASSERT_TRUE(store().close_event(disruption, T - 20000 + 60));
  ASSERT_TRUE(store().open_event(T - 10000, EventKind::vpn, Severity::ok, {}, ""));      // not charged
  ASSERT_TRUE(store().put_away(T - 5000, T - 4000, ""));                                 // not charged
  const std::int64_t old =
      *store().open_event(T - 200000, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "");  // before the window
  // Ends long before the window begins at T - 86370, so neither the count nor the share of outages
  // may include it.
  ASSERT_TRUE(store().close_event(old, T - 199000));

  auto figure = store().reliability(at);
  ASSERT_TRUE(figure) << figure.error().text();
  EXPECT_EQ(figure->watched_s, 86400.0);
  EXPECT_EQ(figure->window_s, 86400.0);
  EXPECT_EQ(figure->outages, 1u);
  EXPECT_EQ(figure->disruptions, 1u);
  EXPECT_DOUBLE_EQ(figure->outage_share, 0.01);
  // The share holds the bare 60 s; the 300 s added to each disruption enter only the score.
  EXPECT_DOUBLE_EQ(figure->disruption_share, 60.0 / 86400.0);
  // 100 - 1 for the outage - 50 × 360 / 86400 = 0.21 for the disruption gives 98.79, rounded to
  // one decimal.
  EXPECT_EQ(figure->score, std::optional<double>(98.8));
}

TEST_F(NetworksTest, WatchedRowsJudgeUnmarkedMinutesByTheirText) {
  for (std::int64_t ts : {60, 120, 180, 240}) ASSERT_TRUE(store().put_minute(minute_at(ts, ts == 240 ? "" : "a")));
  {
    Raw raw(db());
    // Minute 60 has a sound text but is marked 0, so the mark must win. Minutes 120 and 180 have
    // no mark and are judged by their text: the sign-in page drops 120, and 180 stays.
    raw.must(
        "UPDATE minute SET watched = 0 WHERE ts = 60;"
        "UPDATE minute SET watched = NULL, row = json_set(row, '$.captive', json('true')) WHERE ts = 120;"
        "UPDATE minute SET watched = NULL WHERE ts = 180;");
  }
  // Both ends are included here, unlike in the minute_networks_between range. A watched minute
  // without a network is still returned, with an empty fingerprint.
  EXPECT_EQ(*store().watched_rows(0, 240), (std::vector<WatchedRow>{{180, "a"}, {240, std::nullopt}}));
  EXPECT_EQ(*store().watched_rows(181, 240), (std::vector<WatchedRow>{{240, std::nullopt}}));
  EXPECT_EQ(*store().newest_network(239), std::optional<std::string>("a"));
  // The newest minute at or before the time decides even when it has no network; the search does
  // not go back to a at 180. At 59 there is no minute at all, and the answer is the same empty
  // value.
  EXPECT_EQ(*store().newest_network(240), std::nullopt);
  EXPECT_EQ(*store().newest_network(59), std::nullopt);

  // A file without the column, read as it is: every minute is judged by its text.
  store_.reset();
  {
    Raw raw(db());
    // SQLite refuses to drop a column that an index uses, so the index goes first.
    raw.must("DROP INDEX minute_watched; ALTER TABLE minute DROP COLUMN watched;");
  }
  auto s = Store::open_read_only(db());
  ASSERT_TRUE(s) << s.error().text();
  // Minute 60 comes back, since the mark that hid it went with the column. Minute 120 stays out
  // because its text still says captive.
  EXPECT_EQ(*s->watched_rows(0, 240), (std::vector<WatchedRow>{{60, "a"}, {180, "a"}, {240, std::nullopt}}));
}

namespace {

// Changes the first match only. Without a match the text comes back unchanged, so `from` must be
// spelled exactly as to_json writes it, or the case merely repeats the plain row.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Quotes a text for SQL, doubling each single quote inside it.
std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The two window readers read row texts themselves and fall back on SQLite's JSON functions for
// any text they are not sure of; either way the answer is the one SQLite's functions give.
TEST_F(NetworksTest, WindowReadersAnswerAsSqliteJsonFunctionsDo) {
  const std::string plain = with_public(minute_at(240, "x"), "192.0.2.9", "FR").to_json();
  const std::vector<std::string> rows = {
      plain,
      replaced(plain, "\"network\":", "\"netw\\u006frk\":"),
      replaced(plain, "\"kind\":\"private\"", "\"k\\u0069nd\":\"tether\""),
      replaced(plain, "\"public\":", "\"publ\\u0069c\":"),
      replaced(plain, "\"kind\":\"private\"", "\"kind\":\"pub\\u006cic\""),
      plain.substr(0, plain.size() - 1) + ",\"network\":{\"fingerprint\":\"x\",\"kind\":\"tether\"}}",
      replaced(plain, "\"kind\":\"private\"", "\"kind\":5"),
      replaced(plain, "\"kind\":\"private\"", "\"kind\":null"),
      replaced(plain, "\"kind\":\"private\"", "\"kind\":\"tether\",\"kind\":\"public\""),
      plain.substr(0, plain.size() - 1),
      R"({"network":null})",
      R"({"network":"public"})",
      R"({"network":[{"kind":"public"}]})",
      R"({"network":{"kind":"public","public":{"ip":"192.0.2.1"}}})",
      R"({"network":{"kind":"public","public":null}})",
      "[]",
  };
  for (const std::string& odd : rows) {
    SCOPED_TRACE(odd);
    // Reopens the same file, not a new one, so the rows of the last round must be deleted below.
    reopen();
    {
      Raw raw(db());
      raw.must("DELETE FROM minute");
      raw.must("INSERT INTO minute (ts, row, network) VALUES (240, " + sql_text(odd) + ", 'x')");
    }
    // Sound minutes on either side of the odd one show whether it is skipped alone or makes the
    // whole read fail.
    ASSERT_TRUE(store().put_minute(with_public(minute_at(180, "p"), "192.0.2.7", std::nullopt)));
    ASSERT_TRUE(store().put_minute(minute_at(300, "q")));

    Raw raw(db());
    // The expected answer comes from SQLite itself. The type of the kind is fetched too, since the
    // value alone would not tell the number 5 from the text "5".
    const std::string kinds_sql =
        "SELECT ts, network, typeof(k), k FROM (SELECT ts, network, row -> '$.network' ->> '$.kind' AS k "
        "FROM minute WHERE ts >= 0 AND ts < 1000 AND network IS NOT NULL AND network != '' ORDER BY ts)";
    const auto networks = store().minute_networks_between(0, 1000);
    // A text SQLite cannot parse fails the query, and the reader must then fail as a whole rather
    // than return the sound neighbours.
    if (raw.exec(kinds_sql) != SQLITE_OK) {
      EXPECT_FALSE(networks);
    } else {
      bool text_only = true;
      std::vector<MinuteNetwork> expected;
      for (const auto& r : raw.rows(kinds_sql)) {
        // A missing or null kind only leaves its minute out, as does an unknown word. A kind of
        // another type, such as 5, must make the whole read fail.
        if (r[2] != "text" && r[2] != "null") text_only = false;
        const auto kind = tolvaran::wire::network_kind_words.from_word(r[3]);
        if (r[2] == "text" && kind) expected.push_back(MinuteNetwork{std::stoll(r[0]), r[1], *kind});
      }
      ASSERT_EQ(networks.has_value(), text_only);
      if (networks) {
        EXPECT_EQ(*networks, expected);
      }
    }

    // The inner json_extract returns a string without its quotes, so {"network":"public"} hands
    // the bare word public to the outer call, which rejects it as malformed. The kinds query uses
    // ->, which keeps the quotes, and simply finds no kind there. The two readers must therefore
    // differ on that row.
    const std::string public_sql =
        "SELECT ts, row FROM minute WHERE ts >= 0 AND ts < 1000 AND "
        "json_extract(json_extract(row, '$.network'), '$.public') IS NOT NULL ORDER BY ts";
    const auto with_address = store().public_minutes_between(0, 1000);
    if (raw.exec(public_sql) != SQLITE_OK) {
      EXPECT_FALSE(with_address);
    } else {
      bool all_read = true;
      std::vector<std::int64_t> expected;
      for (const auto& r : raw.rows(public_sql)) {
        // SQLite may select a row that MinuteRow::read refuses; one such row must fail the whole
        // read. The times are collected regardless, but compared only if the reader succeeded.
        all_read = all_read && MinuteRow::read(r[1]).has_value();
        expected.push_back(std::stoll(r[0]));
      }
      ASSERT_EQ(with_address.has_value(), all_read);
      if (with_address) {
        std::vector<std::int64_t> got;
        for (const MinuteRow& m : *with_address) got.push_back(m.ts);
        EXPECT_EQ(got, expected);
      }
    }
  }
}
