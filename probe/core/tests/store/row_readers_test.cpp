// The row shapes of the history queries, on databases the tests build: in memory, or a file of
// their own where the table has to be made differently from the store's schema.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/core/store/rows.hpp"
#include "tolvaran/core/store/store.hpp"

#include "../../history/src/store/row_readers.hpp"
#include "../../history/src/store/store_internal.hpp"
#include "support/raw_sqlite.hpp"
#include "support/test_files.hpp"

namespace {

namespace store = tolvaran::store;
namespace rows = tolvaran::store::rows;
using store::Statement;
using store::StoreAccess;
using tolvaran::EventKind;
using tolvaran::EventLeg;
using tolvaran::OpenSeverity;
using tolvaran::Store;

// A database with the store's own schema that lives in memory and ends with the Store, so tests
// share no rows.
Store memory_store() {
  auto s = Store::open(":memory:");
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*s);
}

// A failed ASSERT here returns from this helper only; the calling test is marked as failed but
// goes on.
void run(Store& s, const std::string& sql) {
  auto r = StoreAccess::execute_batch(s, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// A failure is recorded with its SQL and an empty Statement is returned, since a function with a
// return value cannot use ASSERT.
Statement prepare(Store& s, const std::string& sql) {
  auto st = StoreAccess::prepare(s, sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().text();
  return st ? std::move(*st) : Statement();
}

// The outcome of a read as one text: the value, "no row", or the error.
template <class T>
std::string shown(const store::Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : r.error().text();
}

}  // namespace

TEST(StoreColumns, EachReaderTakesItsTypesOnly) {
  Store s = memory_store();
  using Reader = std::function<std::string(const Statement&)>;
  // Keeps three outcomes apart: a text, a NULL shown as "absent", and the error.
  auto text_of = [](const store::Result<std::optional<std::string>>& r) {
    return r ? (*r ? "text " + **r : std::string("absent")) : r.error().text();
  };
  const Reader i64 = [](const Statement& st) {
    // The type is spelled out in these calls because the compiler cannot deduce T from a lambda
    // passed where a std::function is expected.
    return shown<std::int64_t>(st.get_i64(0), [](auto v) { return "int " + std::to_string(v); });
  };
  const Reader opt_i64 = [](const Statement& st) {
    return shown<std::optional<std::int64_t>>(st.get_opt_i64(0),
                                             [](auto v) { return v ? "int " + std::to_string(*v) : "absent"; });
  };
  const Reader boolean = [](const Statement& st) {
    return shown<bool>(st.get_bool(0), [](bool b) { return b ? std::string("true") : std::string("false"); });
  };
  const Reader opt_f64 = [](const Statement& st) {
    return shown<std::optional<double>>(st.get_opt_f64(0),
                                        [](auto v) { return v ? "float " + std::to_string(*v) : "absent"; });
  };
  const Reader text = [&](const Statement& st) {
    auto r = st.get_text(0);
    return r ? "text " + *r : r.error().text();
  };
  const Reader opt_text = [&](const Statement& st) { return text_of(st.get_opt_text(0)); };

  const std::string wrong = "sqlite: invalid column type ";
  struct Case {
    const char* value;  // an SQL expression, read as column `v`
    const Reader* reader;
    std::string want;
  };
  // Types are not converted, with one exception: an integer is accepted where a real is wanted, so
  // 3 gives 3.0, but 4.0 is no integer and 1.0 no boolean. Any integer other than 0 is true, -7
  // included. The casts put bytes into a text value that SQLite does not check: FF never occurs in
  // UTF-8, ED A0 80 would encode a surrogate, and C3 lacks its second byte. Each is refused by the
  // reader.
  const Case cases[] = {
      {"42", &i64, "int 42"},
      {"NULL", &i64, wrong + "Null at index: 0, name: v, expected Integer"},
      {"4.0", &i64, wrong + "Real at index: 0, name: v, expected Integer"},
      {"'4'", &i64, wrong + "Text at index: 0, name: v, expected Integer"},
      {"NULL", &opt_i64, "absent"},
      {"x'04'", &opt_i64, wrong + "Blob at index: 0, name: v, expected Integer"},
      {"0", &boolean, "false"},
      {"-7", &boolean, "true"},
      {"1", &boolean, "true"},
      {"NULL", &boolean, wrong + "Null at index: 0, name: v, expected Integer"},
      {"1.0", &boolean, wrong + "Real at index: 0, name: v, expected Integer"},
      {"3", &opt_f64, "float 3.000000"},
      {"2.5", &opt_f64, "float 2.500000"},
      {"NULL", &opt_f64, "absent"},
      {"'2.5'", &opt_f64, wrong + "Text at index: 0, name: v, expected Real"},
      {"'caf\xc3\xa9'", &text, "text caf\xc3\xa9"},
      {"''", &text, "text "},
      {"NULL", &text, wrong + "Null at index: 0, name: v, expected Text"},
      {"CAST(x'6361ff' AS TEXT)", &text, wrong + "Text holding invalid UTF-8 at index: 0, name: v, expected Text"},
      {"CAST(x'eda080' AS TEXT)", &text, wrong + "Text holding invalid UTF-8 at index: 0, name: v, expected Text"},
      {"x'61'", &text, wrong + "Blob at index: 0, name: v, expected Text"},
      {"NULL", &opt_text, "absent"},
      {"CAST(x'c3' AS TEXT)", &opt_text, wrong + "Text holding invalid UTF-8 at index: 0, name: v, expected Text"},
      {"7", &opt_text, wrong + "Integer at index: 0, name: v, expected Text"},
  };
  for (const Case& c : cases) {
    // The alias gives the column the name that the error texts repeat.
    Statement st = prepare(s, std::string("SELECT ") + c.value + " AS v");
    auto stepped = st.step();
    // Columns can be read only while the statement stands on a row, so the step has to yield one
    // first.
    ASSERT_TRUE(stepped && *stepped) << c.value;
    EXPECT_EQ((*c.reader)(st), c.want) << c.value;
  }
}

TEST(StoreReads, AParameterCountThatDoesNotMatchIsRefusedBeforeAnythingRuns) {
  Store s = memory_store();
  run(s, "CREATE TABLE t (a INTEGER, b INTEGER)");
  auto count = [](const Statement& row) { return row.get_i64(0); };
  // RETURNING makes the insert give rows like a query, so it can go through the same readers and
  // would leave a row behind if it ran.
  Statement insert = prepare(s, "INSERT INTO t (a, b) VALUES (?1, ?2) RETURNING a");
  auto few = store::read_rows(insert, count, std::int64_t{1});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text(), "sqlite: the statement takes 2 parameters, 1 were given");
  auto many = store::read_one(insert, count, std::int64_t{1}, std::int64_t{2}, std::int64_t{3});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "sqlite: the statement takes 2 parameters, 3 were given");
  Statement rows_left = prepare(s, "SELECT COUNT(*) FROM t");
  // Still no row after the call with one parameter and the call with three: both were refused
  // before the first step.
  EXPECT_EQ(*store::read_one(rows_left, count), std::optional<std::int64_t>(0));
  // With the right count the parameters go to ?1, ?2 in order, of any bindable type.
  Statement echo = prepare(s, "SELECT ?1 || '/' || ?2 || '/' || ?3 || '/' || coalesce(?4, 'null')");
  // The empty optional is bound as NULL. Without the coalesce in the SQL the whole result would be
  // NULL, since joining any text with NULL gives NULL.
  auto echoed = store::read_one(echo, [](const Statement& row) { return row.get_text(0); }, std::int64_t{7}, 2.5,
                                std::string("x"), std::optional<std::int64_t>());
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, std::optional<std::string>("7/2.5/x/null"));
}

TEST(StoreReads, OneRowGivesTheValueNoRowOrTheError) {
  Store s = memory_store();
  run(s,
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v);"
      "INSERT INTO t (id, v) VALUES (1, 'first'), (2, NULL), (3, 5)");
  auto text = [](const Statement& row) { return row.get_text(0); };
  // Matches every row from the given id on, so starting at 1 leaves two rows unread behind the
  // first.
  Statement st = prepare(s, "SELECT v FROM t WHERE id >= ?1 ORDER BY id");
  struct Case {
    std::int64_t from;
    std::string want;
  };
  const Case cases[] = {
      {1, "first"},    // the NULL row after it is never read
      {2, "sqlite: invalid column type Null at index: 0, name: v, expected Text"},
      {4, "no row"},
  };
  for (const Case& c : cases) {
    auto r = store::read_one(st, text, c.from);
    // Unwraps from the outside in: first the error, then whether there was a row, then its value.
    EXPECT_EQ(r ? (*r ? **r : std::string("no row")) : r.error().text(), c.want) << c.from;
    // SQLite takes new parameters only on a statement that has been reset, and the same one serves
    // the next case.
    st.reset();
  }
  // A value that is itself optional stays apart from the no-row outcome.
  Statement newest = prepare(s, "SELECT v FROM t WHERE id = ?1");
  auto opt_text = [](const Statement& row) { return row.get_opt_text(0); };
  using Found = std::optional<std::optional<std::string>>;
  // The outer optional is filled and the inner one empty. Were the two merged into one, a stored
  // NULL could not be told from a missing row.
  EXPECT_EQ(*store::read_one(newest, opt_text, std::int64_t{2}), Found(std::in_place));  // a row, its value NULL
  EXPECT_EQ(*store::read_one(newest, opt_text, std::int64_t{9}), Found());               // no row
}

TEST(StoreReads, ANullQueueLineFailsTheWholePeek) {
  tolvaran::test_support::TempDir dir;
  const auto db = dir.path() / "history.db";
  {
    // A queue table made without NOT NULL on `line`, which the store's schema leaves as it is.
    tolvaran::test_support::RawSqlite raw(db);
    raw.must("CREATE TABLE queue (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, line TEXT)");
    raw.must("INSERT INTO queue (ts, line) VALUES (1, 'a'), (2, 'b'), (3, NULL), (4, 'd')");
  }
  auto s = Store::open(db);
  ASSERT_TRUE(s) << s.error().text();
  // A peek of two stops after the second id, so the damaged third line does no harm yet.
  EXPECT_EQ(s->queue_peek(2)->size(), 2u);  // the NULL line is not reached
  auto all = s->queue_peek(10);
  // The two good lines before it are not returned either: a peek gives all it was asked for or an
  // error.
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "sqlite: invalid column type Null at index: 1, name: line, expected Text");

  // Bytes that are not UTF-8 fail it the same way.
  ASSERT_TRUE(StoreAccess::execute_batch(*s, "UPDATE queue SET line = CAST(x'ff' AS TEXT) WHERE line IS NULL"));
  auto bad = s->queue_peek(10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "sqlite: invalid column type Text holding invalid UTF-8 at index: 1, name: line, expected Text");
}

TEST(StoreRowShapes, EachRowYieldsItsRecord) {
  Store s = memory_store();
  run(s,
      "INSERT INTO events (ts, ended_ts, kind, severity, leg, detail) VALUES"
      " (100, 160, 'outage', 'bad', 'wan', 'router answered'),"
      " (200, NULL, NULL, NULL, NULL, NULL)");
  // The columns stand in the order in which the row reader takes them, by position. Adding or
  // moving one here means changing rows::event as well.
  Statement events = prepare(s, "SELECT id, ts, ended_ts, kind, severity, leg, detail FROM events ORDER BY id");
  auto e = store::read_rows(events, rows::event);
  ASSERT_TRUE(e) << e.error().text();
  // In the second row the NULL end stays empty, while NULL kind, severity, leg and detail become
  // default values. The ids 1 and 2 come from the new table's own numbering.
  EXPECT_EQ(*e,
            (std::vector<store::Event>{
                {1, 100, 160, EventKind::outage, OpenSeverity("bad"), EventLeg::wan, "router answered"},
                {2, 200, std::nullopt, {}, {}, {}, ""}}));

  Statement groups = prepare(s, "SELECT 'ab', 10, 20, 3 UNION ALL SELECT 'cd', 5, 5, 0 UNION ALL SELECT 'ef', 1, 2, -4");
  auto g = store::read_rows(groups, rows::network_group);
  ASSERT_TRUE(g) << g.error().text();
  // A count below zero is raised to zero, -4 giving 0. The last three fields have no column in
  // this query and keep their defaults.
  EXPECT_EQ(*g, (std::vector<store::KeptNetwork>{{"ab", 10, 20, 3, 0, std::nullopt, std::nullopt},
                                                 {"cd", 5, 5, 0, 0, std::nullopt, std::nullopt},
                                                 {"ef", 1, 2, 0, 0, std::nullopt, std::nullopt}}));

  Statement minutes = prepare(s, "SELECT 60, 'ab', 'tether' UNION ALL SELECT 120, 'ab', NULL");
  EXPECT_EQ(*store::read_rows(minutes, rows::network_minute),
            (std::vector<store::NetworkMinute>{{60, "ab", "tether"}, {120, "ab", std::nullopt}}));

  Statement watched = prepare(s, "SELECT 60, 'ab' UNION ALL SELECT 120, NULL");
  EXPECT_EQ(*store::read_rows(watched, rows::watched_row),
            (std::vector<store::WatchedRow>{{60, "ab"}, {120, std::nullopt}}));

  Statement trips = prepare(s, "SELECT 60, 12.5 UNION ALL SELECT 120, NULL UNION ALL SELECT 180, 7");
  // The stored integer 7 is accepted as 7.0, and a minute without a round trip keeps its place in
  // the list with an empty value.
  EXPECT_EQ(*store::read_rows(trips, rows::round_trip),
            (std::vector<store::RoundTrip>{{60, 12.5}, {120, std::nullopt}, {180, 7.0}}));

  Statement outages = prepare(s, "SELECT 60, 120, 'outage' UNION ALL SELECT 180, NULL, 'disruption'");
  EXPECT_EQ(*store::read_rows(outages, rows::outage_row),
            (std::vector<store::OutageRow>{{60, 120, EventKind::outage}, {180, std::nullopt, EventKind::disruption}}));
  // An outage row's kind may not be NULL, and no partial list comes back.
  Statement null_kind = prepare(s, "SELECT 60, 120, 'outage' UNION ALL SELECT 180, NULL, NULL");
  EXPECT_FALSE(store::read_rows(null_kind, rows::outage_row));

  Statement address = prepare(s, "SELECT '192.0.2.1', NULL");
  // The outer optional says whether there was a row; the one inside the pair says whether the
  // second column was NULL.
  EXPECT_EQ(*store::read_one(address, rows::public_address),
            std::optional(std::pair<std::string, std::optional<std::string>>("192.0.2.1", std::nullopt)));
  Statement probe = prepare(s, "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'network_number')");
  EXPECT_EQ(*store::read_one(probe, rows::exists), std::optional(true));
}

TEST(StoreNetworkNumbers, StoredNumbersAreHeldToTheirRange) {
  Store s = memory_store();
  // A table of the test's own, so that any value can stand in `n`.
  run(s,
      "DROP TABLE network_number;"
      "CREATE TABLE network_number (n, fingerprint TEXT);"
      "INSERT INTO network_number (n, fingerprint) VALUES"
      " (-5, 'low'), (5000000000, 'high'), (7, 'seven'), (3, 'seven')");
  auto numbers = rows::network_numbers(s);
  ASSERT_TRUE(numbers) << numbers.error().text();
  // The numbers are forced into 32 unsigned bits: -5 becomes 0 and 5000000000 becomes 4294967295.
  // Of the two rows for 'seven', 7 and 3, the map ends up with 3.
  EXPECT_EQ(*numbers, (store::NetworkNumbers{{"low", 0}, {"high", 4294967295u}, {"seven", 3}}));

  // The column was declared without a type, so SQLite stores 2.0 as a real; an INTEGER column
  // would turn it into 2. A wrong type is an error for the whole map, while a number out of range
  // is merely clamped.
  run(s, "INSERT INTO network_number (n, fingerprint) VALUES (2.0, 'real')");
  auto real = rows::network_numbers(s);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().text(), "sqlite: invalid column type Real at index: 1, name: n, expected Integer");
}

TEST(StoreNetworkNumbers, TheLastIssuedNumberOutlivesItsRow) {
  Store s = memory_store();
  // Before any number has been issued there is no last one, which is not the same as 0.
  EXPECT_EQ(*rows::last_network_number(s), std::nullopt);
  ASSERT_TRUE(s.number_network("a"));
  ASSERT_TRUE(s.number_network("b"));
  run(s, "DELETE FROM network_number WHERE fingerprint = 'b'");
  // 'b' had number 2 and its row is gone, but SQLite's sequence table still remembers it. Going by
  // the highest remaining row would give 1, and the next network could then receive a number
  // already used for another.
  EXPECT_EQ(*rows::last_network_number(s), std::optional<std::uint32_t>(2));
  run(s, "UPDATE sqlite_sequence SET seq = 5000000000 WHERE name = 'network_number'");
  // The sequence is held to the same range as the stored numbers, at the upper end here and at 0
  // for the -1 below.
  EXPECT_EQ(*rows::last_network_number(s), std::optional<std::uint32_t>(4294967295u));
  run(s, "UPDATE sqlite_sequence SET seq = -1 WHERE name = 'network_number'");
  EXPECT_EQ(*rows::last_network_number(s), std::optional<std::uint32_t>(0));
}

TEST(StoreNetworkNumbers, CleanUpDropsOnlyNumbersNoRowNames) {
  Store s = memory_store();
  // One network is named by a minute alone and one by a check alone, so the clean-up has to look
  // in both tables to spare them. An empty object is enough as row text, because only the network
  // column matters.
  run(s,
      "INSERT INTO minute (ts, row, network) VALUES (60, '{}', 'in-minute'), (120, '{}', NULL);"
      "INSERT INTO tests (ts, kind, network) VALUES (60, 'content', 'in-tests'), (120, 'content', NULL);");
  // Issued in this order, the numbers are 1 to 4.
  for (const char* fp : {"in-minute", "in-tests", "gone", "also-gone"}) ASSERT_TRUE(s.number_network(fp));
  // The NULL networks above must not hide the unused numbers.
  auto dropped = rows::drop_unused_network_numbers(s);
  ASSERT_TRUE(dropped) << dropped.error().text();
  // In SQL, NOT IN against a list that contains a NULL is never true. A query written that way
  // without leaving the NULLs out would drop nothing and give 0 here.
  EXPECT_EQ(*dropped, 2);
  // The survivors keep the numbers they were given; nothing is renumbered to fill gaps.
  EXPECT_EQ(*rows::network_numbers(s), (store::NetworkNumbers{{"in-minute", 1}, {"in-tests", 2}}));
  EXPECT_EQ(*rows::drop_unused_network_numbers(s), 0);
}
