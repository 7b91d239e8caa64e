/*
 * Runs a SQLite-backed store against real database files in a temporary folder and checks both
 * what its calls return and what they leave on disk. A test usually prepares the file through a
 * plain SQLite connection or an earlier store, opens it by one of the three ways of opening, and
 * then reads the outcome back through a separate connection. Blocks in braces matter throughout:
 * leaving one closes a connection, rolls back a transaction or returns a statement to its cache,
 * and the next check relies on that. Some tests also capture the log, since the chosen path shows
 * there, and others fork processes or wait in real time to provoke lock contention.
 */
#include "tolvaran/core/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tolvaran/base/log.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

#include "../../history/src/store/store_internal.hpp"
#include "support/raw_sqlite.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using tolvaran::Store;
using tolvaran::store::immutable_uri;

namespace {

using tolvaran::store::StoreAccess;
using tolvaran::test_support::slurp;
using tolvaran::test_support::TempDir;

using Raw = tolvaran::test_support::RawSqlite;

// The tables as an older agent left them, before the `watched` column existed.
constexpr const char* old_schema =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE minute (ts INTEGER PRIMARY KEY, row TEXT NOT NULL,"
    " lag REAL, local_p50 REAL, edge_p50 REAL, internet_p50 REAL, network TEXT);"
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, ended_ts INTEGER,"
    " kind TEXT, severity TEXT, leg TEXT, detail TEXT);"
    "CREATE TABLE tests (ts INTEGER PRIMARY KEY, kind TEXT, engine TEXT, down_mbps REAL, up_mbps REAL,"
    " ping_idle REAL, ping_loaded REAL, jitter REAL, bytes INTEGER, ok INTEGER, network TEXT, row TEXT);"
    "CREATE TABLE queue (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, line TEXT NOT NULL);";


// Each test gets a folder of its own and a path in it at which nothing exists yet, so the test
// decides whether an open meets no file, an old schema or plain text. `dir` has to stay declared
// before `db`: members are initialised in that order, and `db` is built from `dir.path()`.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path db = dir.path() / "history.db";
};

}  // namespace

// Opens a path two missing folders deep, then compares the new schema with literal values, down to
// the text of the stored statements.
TEST_F(StoreTest, OpenCreatesFoldersAndTheCurrentSchema) {
  const fs::path deep = dir.path() / "a" / "b" / "history.db";
  {
    // The store lives in this block alone, so the checks below read what remains after it has
    // closed.
    auto s = Store::open(deep);
    ASSERT_TRUE(s) << s.error().text();
  }
  ASSERT_TRUE(fs::is_directory(dir.path() / "a" / "b"));

  Raw raw(deep);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // Lists are compared in `cid` order, so a column's position counts too. `watched` is last in
  // `minute` because ALTER TABLE appends a column, even in a new file; the stored statement below
  // shows the same in its `\n, watched INTEGER)` ending.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"meta", {"key", "value"}},
      {"minute", {"ts", "row", "lag", "local_p50", "edge_p50", "internet_p50", "network", "watched"}},
      {"events", {"id", "ts", "ended_ts", "kind", "severity", "leg", "detail"}},
      {"tests",
       {"ts", "kind", "engine", "down_mbps", "up_mbps", "ping_idle", "ping_loaded", "jitter", "bytes", "ok",
        "network", "row"}},
      {"queue", {"id", "ts", "line"}},
      {"network_number", {"n", "fingerprint"}},
  };
  for (const auto& [table, want] : columns) {
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"), want) << table;
  }
  // Indexes that SQLite makes itself for a PRIMARY KEY or UNIQUE constraint have a NULL `sql`. The
  // condition leaves them out, so the list holds just the explicitly created ones.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"events_ts", "minute_watched", "tests_kind_ts"}));
  // The order of columns decides which queries an index can serve, so it is compared by `seqno`
  // and not as a set.
  EXPECT_EQ(raw.column("SELECT name FROM pragma_index_info('minute_watched') ORDER BY seqno"),
            (std::vector<std::string>{"watched", "ts", "network"}));
  EXPECT_EQ(raw.column("SELECT name FROM pragma_index_info('tests_kind_ts') ORDER BY seqno"),
            (std::vector<std::string>{"kind", "ts"}));

  // The stored statements, in the order they were made: other programs read this file, so the
  // types, constraints and line breaks are part of its form.
  EXPECT_EQ(raw.rows("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{
                {"meta", "CREATE TABLE meta (\nkey TEXT PRIMARY KEY, value TEXT NOT NULL\n)"},
                {"minute",
                 "CREATE TABLE minute (\nts INTEGER PRIMARY KEY, row TEXT NOT NULL,\n"
                 "lag REAL, local_p50 REAL, edge_p50 REAL, internet_p50 REAL, network TEXT\n, watched INTEGER)"},
                {"events",
                 "CREATE TABLE events (\nid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                 "ts INTEGER NOT NULL, ended_ts INTEGER, kind TEXT, severity TEXT,\nleg TEXT, detail TEXT\n)"},
                {"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
                {"events_ts", "CREATE INDEX events_ts ON events(ts)"},
                {"tests",
                 "CREATE TABLE tests (\nts INTEGER PRIMARY KEY, kind TEXT, engine TEXT,\n"
                 "down_mbps REAL, up_mbps REAL, ping_idle REAL, ping_loaded REAL,\n"
                 "jitter REAL, bytes INTEGER, ok INTEGER, network TEXT, row TEXT\n)"},
                {"tests_kind_ts", "CREATE INDEX tests_kind_ts ON tests(kind, ts)"},
                {"queue",
                 "CREATE TABLE queue (\nid INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, line TEXT NOT NULL\n)"},
                {"network_number",
                 "CREATE TABLE network_number (\nn INTEGER PRIMARY KEY AUTOINCREMENT, fingerprint TEXT NOT NULL UNIQUE\n)"},
                {"minute_watched", "CREATE INDEX minute_watched ON minute(watched, ts, network)"},
            }));
}

// Migrates from the oldest form. Numbers follow the smallest ts of a fingerprint over `minute` and
// `tests` together: c counts from 50 in `tests`, not from 220 in `minute`. The order is therefore
// b (50), c (50), a (100), d (300), numbered 1 to 4.
TEST_F(StoreTest, VersionZeroNumbersNetworksByFirstSighting) {
  {
    Raw raw(db);
    // The old schema sets no `user_version`, and SQLite reports 0 for a file where it was never
    // set; that is what makes this a version 0 file.
    raw.must(old_schema);
    // A first seen at 100; B and C both at 50, C's text after B's; D only in tests; empty and
    // NULL fingerprints are no network.
    raw.must(
        "INSERT INTO minute (ts, row, network) VALUES"
        " (100, '{}', 'a'), (160, '{}', 'a'), (50, '{}', 'b'), (220, '{}', 'c'), (10, '{}', ''),"
        " (20, '{}', NULL);"
        "INSERT INTO tests (ts, kind, network, row) VALUES (50, 'content', 'c', '{}'), (300, 'content', 'd', '{}'),"
        " (5, 'content', '', '{}');");
  }
  // The capture has to exist before the open, because the migration logs its line during that
  // call.
  tolvaran::log::Capture cap;
  auto s = Store::open(db);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(cap.sink().contains("history: schema migrated from version 0 to 3", "tolvaran_core::store"));

  // Reads while the store is still open, which WAL mode allows: a reader is not blocked by another
  // connection.
  Raw raw(db);
  EXPECT_EQ(raw.rows("SELECT n, fingerprint FROM network_number ORDER BY n"),
            (std::vector<std::vector<std::string>>{{"1", "b"}, {"2", "c"}, {"3", "a"}, {"4", "d"}}));
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
  // Old rows without the keys are watched.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM minute WHERE watched = 1"), "6");
}

// Numbers that were already given must survive. b was seen earlier than a (10 against 20) and
// still comes after it: a keeps 5, and AUTOINCREMENT continues above the largest number used so
// far, so b gets 6.
TEST_F(StoreTest, VersionOneNumbersOnlyNetworksWithoutANumber) {
  {
    Raw raw(db);
    raw.must(old_schema);
    raw.must(
        "CREATE TABLE network_number (n INTEGER PRIMARY KEY AUTOINCREMENT, fingerprint TEXT NOT NULL UNIQUE);"
        "INSERT INTO network_number (n, fingerprint) VALUES (5, 'a');"
        "INSERT INTO minute (ts, row, network) VALUES (20, '{}', 'a'), (10, '{}', 'b');"
        "PRAGMA user_version = 1;");
  }
  auto s = Store::open(db);
  ASSERT_TRUE(s) << s.error().text();
  Raw raw(db);
  EXPECT_EQ(raw.rows("SELECT n, fingerprint FROM network_number ORDER BY n"),
            (std::vector<std::vector<std::string>>{{"5", "a"}, {"6", "b"}}));
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
}

// Starts from a file whose networks are numbered but which has no `watched` column. The four rows
// cover how the value is derived from the JSON: a true `captive` gives 0, a `blocked` list naming
// the local leg gives 0 even when another leg is listed too, and an edge-only list or no such key
// gives 1.
TEST_F(StoreTest, VersionTwoKeepsItsNumbersAndGainsWatched) {
  {
    Raw raw(db);
    raw.must(old_schema);
    raw.must(
        "CREATE TABLE network_number (n INTEGER PRIMARY KEY AUTOINCREMENT, fingerprint TEXT NOT NULL UNIQUE);"
        "INSERT INTO network_number (n, fingerprint) VALUES (7, 'x');"
        "PRAGMA user_version = 2;");
    // Network y appears in two rows but has no number. If the numbering ran again, y would show up
    // as an extra row in `network_number`.
    raw.must(
        "INSERT INTO minute (ts, row, network) VALUES"
        " (60, '{\"captive\":true}', 'x'),"
        " (120, '{\"blocked\":[{\"leg\":\"edge\"},{\"leg\":\"local\"}]}', 'x'),"
        " (180, '{\"blocked\":[{\"leg\":\"edge\"}],\"captive\":false}', 'y'),"
        " (240, '{\"type\":\"minute\"}', 'y');");
  }
  auto s = Store::open(db);
  ASSERT_TRUE(s) << s.error().text();

  Raw raw(db);
  EXPECT_EQ(raw.rows("SELECT ts, watched FROM minute ORDER BY ts"),
            (std::vector<std::vector<std::string>>{{"60", "0"}, {"120", "0"}, {"180", "1"}, {"240", "1"}}));
  // Numbering was done before version 2: it is not done again.
  EXPECT_EQ(raw.rows("SELECT n, fingerprint FROM network_number"),
            (std::vector<std::vector<std::string>>{{"7", "x"}}));
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
}

// SQLite refuses to add a column that already exists, so a version 2 file that has `watched` opens
// only if the migration allows for it. The index and the new version number must still arrive.
TEST_F(StoreTest, ExistingWatchedColumnBelowVersionThreeIsKept) {
  {
    Raw raw(db);
    raw.must(old_schema);
    raw.must("ALTER TABLE minute ADD COLUMN watched INTEGER; PRAGMA user_version = 2;");
    // The first row's stored 1 contradicts its JSON, from which 0 would be computed. That
    // contradiction is what tells a kept value from a recomputed one.
    raw.must("INSERT INTO minute (ts, row, watched) VALUES (60, '{\"captive\":true}', 1), (120, '{}', NULL);");
  }
  auto s = Store::open(db);
  ASSERT_TRUE(s) << s.error().text();
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'minute_watched'"), "1");
  // A stored value stays; only NULL is computed.
  EXPECT_EQ(raw.rows("SELECT ts, watched FROM minute ORDER BY ts"),
            (std::vector<std::vector<std::string>>{{"60", "1"}, {"120", "1"}}));
}

// Opening a file of the current version repairs NULLs in `watched` and leaves the rest alone.
TEST_F(StoreTest, CurrentVersionOnlyFillsMissingWatched) {
  { ASSERT_TRUE(Store::open(db)); }
  {
    Raw raw(db);
    // Both rows are needed: the NULL one must become 0 because of `captive`, while the stored 0
    // must stay although an empty object would compute to 1. Rewriting the second row as well
    // would raise the generation to 2.
    raw.must("INSERT INTO minute (ts, row, watched) VALUES (60, '{\"captive\":true}', NULL), (120, '{}', 0);");
  }
  tolvaran::log::Capture cap;
  auto s = Store::open(db);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(cap.sink().contains("migrated"));
  // The one NULL row is the only change the open made.
  EXPECT_EQ(s->generation(), 1);
  Raw raw(db);
  EXPECT_EQ(raw.rows("SELECT ts, watched FROM minute ORDER BY ts"),
            (std::vector<std::vector<std::string>>{{"60", "0"}, {"120", "0"}}));
}

// Makes the migration fail at its numbering step and checks that the version and the columns are
// unchanged, so that a later open can start over.
TEST_F(StoreTest, FailedMigrationLeavesTheFileAsItWas) {
  {
    Raw raw(db);
    raw.must(old_schema);
    // The trigger aborts any insert into `network_number`, and network a in `minute` makes sure
    // that the migration attempts one. Without that row there would be nothing to number and
    // nothing to fail.
    raw.must(
        "CREATE TABLE network_number (n INTEGER PRIMARY KEY AUTOINCREMENT, fingerprint TEXT NOT NULL UNIQUE);"
        "CREATE TRIGGER refuse BEFORE INSERT ON network_number BEGIN SELECT RAISE(ABORT, 'numbers refused'); END;"
        "INSERT INTO minute (ts, row, network) VALUES (60, '{}', 'a');");
  }
  auto s = Store::open(db);
  ASSERT_FALSE(s);
  // The trigger's own message comes through as the SQLite error text, with the path appended.
  EXPECT_EQ(s.error().text(), "sqlite: numbers refused: " + db.string());
  {
    Raw raw(db);
    // A version still at 0 is what lets the next open try the whole migration again; once the
    // trigger is dropped, that open succeeds.
    EXPECT_EQ(raw.one("PRAGMA user_version"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('minute') WHERE name = 'watched'"), "0");
    raw.must("DROP TRIGGER refuse");
  }
  // The next open tries again.
  auto again = Store::open(db);
  ASSERT_TRUE(again) << again.error().text();
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.one("SELECT fingerprint FROM network_number"), "a");
}

// Eight processes race to open one version 0 file. One must migrate, and the others must open the
// result without an error or a second migration. Processes are used because each then has SQLite
// state of its own, as separate programs would.
TEST_F(StoreTest, EightProcessesOpeningAtOnceMigrateOnce) {
  {
    // This connection must be closed before the forks: a SQLite connection may not be carried into
    // a child process.
    Raw raw(db);
    raw.must("PRAGMA journal_mode=WAL");
    raw.must(old_schema);
    raw.must("INSERT INTO minute (ts, row, network) VALUES (60, '{}', 'a'), (120, '{\"captive\":true}', 'b');");
  }
  // The pipe is a starting gate. No byte is ever written to it; a child's read ends when the last
  // write end closes, so each child first closes its own copy and the parent closes its copy after
  // the final fork.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      // The exit code carries the result to the parent: 1 for a failed open, 0 for an open without
      // migration, 10 for one that logged a migration.
      int code = 1;
      {
        // The inner block closes the store and ends the capture before `_exit`, which runs no
        // destructors. Leaving by `_exit` also keeps the child from removing the temporary folder
        // that the parent still uses.
        tolvaran::log::Capture cap;
        auto s = Store::open(db);
        if (s) code = cap.sink().contains("schema migrated") ? 10 : 0;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int migrated = 0;
  for (pid_t pid : children) {
    int status = 0;
    // Every child is waited for before the file is inspected, so the checks below see the finished
    // state and no child outlives the test.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 10) << "a child failed to open";
    if (code == 10) ++migrated;
  }
  // The count covers both ways to go wrong: 0 would mean that no process logged a migration, and
  // more than 1 that it was repeated.
  EXPECT_EQ(migrated, 1);
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.rows("SELECT n, fingerprint FROM network_number ORDER BY n"),
            (std::vector<std::vector<std::string>>{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(raw.rows("SELECT ts, watched FROM minute ORDER BY ts"),
            (std::vector<std::vector<std::string>>{{"60", "1"}, {"120", "0"}}));
}

// Goes through inputs that cannot be opened and checks the exact error text of each, as well as
// that nothing was changed or created on disk.
TEST_F(StoreTest, OpenRefusesWhatIsNoDatabase) {
  { std::ofstream(db) << "this is not a database, just some text that is long enough to have a header"; }
  // The error names the file once, so that a person knows what to move aside; the file stays.
  const std::string before = slurp(db);
  auto s = Store::open(db);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sqlite: file is not a database: " + db.string());
  EXPECT_EQ(s.error().code, SQLITE_NOTADB);
  EXPECT_EQ(slurp(db), before);

  // The explicit length of 11 (7 + 1 + 3) keeps the zero byte in the string. Built from the
  // literal alone, it would end after "history", and the test would pass an ordinary path.
  auto zero = Store::open(std::string("history\0.db", 11));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "sqlite: the path holds a zero byte at position 7");
  auto zero_ro = Store::open_read_only(std::string("history\0.db", 11));
  ASSERT_FALSE(zero_ro);
  EXPECT_EQ(zero_ro.error().text(), "sqlite: the path holds a zero byte at position 7");
  auto zero_ex = Store::open_existing(std::string("history\0.db", 11));
  ASSERT_FALSE(zero_ex);
  EXPECT_EQ(zero_ex.error().text(), "sqlite: the path holds a zero byte at position 7");
  EXPECT_FALSE(fs::exists(dir.path() / "history"));

  // A zero byte in a folder name: no folder is made for the part before it, and an existing
  // folder of that name is not taken instead.
  const std::string cut = (dir.path() / "f").string();
  // The zero byte sits directly after `cut`, so the reported position equals `cut.size()`: it is
  // counted over the whole path and not within one folder name.
  const std::string in_folder = cut + std::string("\0g", 2) + "/history.db";
  auto zero_open = Store::open(in_folder);
  ASSERT_FALSE(zero_open);
  EXPECT_EQ(zero_open.error().text(), "sqlite: the path holds a zero byte at position " + std::to_string(cut.size()));
  EXPECT_FALSE(fs::exists(cut));
  // Now the shortened folder name exists and the next line puts a real database into it, so an
  // open that stopped at the zero byte in the folder part would have something to find.
  fs::create_directory(cut);
  { ASSERT_TRUE(Store::open(fs::path(cut) / "history.db")); }
  auto zero_existing = Store::open_existing(in_folder);
  ASSERT_FALSE(zero_existing);
  EXPECT_EQ(zero_existing.error().text(),
            "sqlite: the path holds a zero byte at position " + std::to_string(cut.size()));

  // A folder that cannot be made is not an error of its own: the open names the failure.
  const fs::path under_file = db / "x" / "history.db";
  auto blocked = Store::open(under_file);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "sqlite: unable to open database file: " + under_file.string());
}

// The two other ways of opening must not create the file or its folder. On an old file,
// `open_existing` changes neither schema, version nor journal mode.
TEST_F(StoreTest, OpenExistingNeedsTheFileAndRunsNothing) {
  const fs::path missing = dir.path() / "nowhere" / "history.db";
  auto s = Store::open_existing(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sqlite: unable to open database file: " + missing.string());
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  auto r = Store::open_read_only(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: unable to open database file: " + missing.string());
  EXPECT_FALSE(Store::open_existing(db));
  EXPECT_FALSE(fs::exists(db));

  {
    Raw raw(db);
    raw.must(old_schema);
  }
  auto e = Store::open_existing(db);
  ASSERT_TRUE(e) << e.error().text();
  auto has = e->has_watched_column();
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  // An old schema is no obstacle to writing: the row goes into the table as it stands, without a
  // migration first.
  ASSERT_TRUE(e->queue_push(5, "x"));
  Raw raw(db);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "0");
  // "delete" is SQLite's default journal mode, so the open did not switch the file to WAL as
  // `Store::open` does.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "delete");
  // A column added meanwhile by another program is seen: only its presence is kept.
  raw.must("ALTER TABLE minute ADD COLUMN watched INTEGER");
  // The earlier answer was false, so this call has to look at the table again instead of repeating
  // it.
  has = e->has_watched_column();
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

// In a URI, `?` and `#` would end the path and `%` would start an escape, so a folder with such a
// name would lead to another file. Escaping works byte by byte: é is two bytes in UTF-8 and
// becomes %C3%A9. A relative path is made absolute, and an empty one stays empty.
TEST(StoreUri, EscapesEveryByteOutsideTheSafeSet) {
  EXPECT_EQ(immutable_uri("/tmp/a b#?%/history.db"), "file:///tmp/a%20b%23%3F%25/history.db?immutable=1");
  EXPECT_EQ(immutable_uri("/Users/a b/history.db"), "file:///Users/a%20b/history.db?immutable=1");
  EXPECT_EQ(immutable_uri("/x/é-._~:&=+/h.db"), "file:///x/%C3%A9-._~:%26%3D%2B/h.db?immutable=1");
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(immutable_uri("history.db"), "file://" + cwd + "/history.db?immutable=1");
  EXPECT_EQ(immutable_uri(""), "file://?immutable=1");
}

// With no writer's log present, a read-only open must work without leaving a trace in the folder,
// and writes through it must fail.
TEST_F(StoreTest, ReadOnlyWithoutLogFilesOpensImmutable) {
  // The space, `#`, `?` and `%` in the name make this a test of the URI escaping on a real file as
  // well.
  const fs::path folder = dir.path() / "a b#?%";
  const fs::path path = folder / "history.db";
  {
    auto w = Store::open(path);
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE(w->queue_push(1, "one"));
  }
  // The last connection's close removes the log files.
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));
  ASSERT_FALSE(fs::exists(path.string() + "-shm"));
  const std::string before = slurp(path);

  tolvaran::log::Capture cap;
  cap.sink().clear();
  // The line looked for below is only recorded with the level lowered to debug.
  tolvaran::log::set_level(spdlog::level::debug);
  // The extra "." differs from the canonical path, so the log check also shows that the folder was
  // resolved before the open.
  auto r = Store::open_read_only(dir.path() / "." / "a b#?%" / "history.db");
  ASSERT_TRUE(r) << r.error().text();
  const std::string canonical = (fs::canonical(folder) / "history.db").string();
  EXPECT_TRUE(cap.sink().contains("history: read-only and immutable, " + canonical, "tolvaran_core::store"));

  EXPECT_EQ(*r->queue_len(), 1);
  // A plain read-only connection to a WAL file would have made both log files by now (and
  // could not remove them); an immutable one takes no locks and needs neither.
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(fs::exists(path.string() + "-shm"));

  auto write = r->queue_push(2, "two");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "sqlite: attempt to write a readonly database");
  EXPECT_FALSE(r->queue_clear());
  // Assigning an error destroys the store held by `r`. The checks after it then also cover what
  // closing might have written or left behind.
  r = std::unexpected(tolvaran::StoreError::no_rows());  // closes the connection
  EXPECT_EQ(slurp(path), before);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(fs::exists(path.string() + "-shm"));
}

// While `w` stays open, both log files exist and the reader has to take part in the log. An
// immutable connection would miss commits that have not been copied into the main file.
TEST_F(StoreTest, ReadOnlyBesideTheWritersLog) {
  auto w = Store::open(db);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  ASSERT_TRUE(fs::exists(db.string() + "-shm"));

  tolvaran::log::Capture cap;
  tolvaran::log::set_level(spdlog::level::debug);
  auto r = Store::open_read_only(db);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(cap.sink().contains("history: read-only beside its log, ", "tolvaran_core::store"));

  // It sees what the writer commits after it opened (an immutable connection would not).
  ASSERT_TRUE(w->queue_push(1, "one"));
  EXPECT_EQ(*r->queue_len(), 1);
  auto write = r->queue_push(2, "two");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "sqlite: attempt to write a readonly database");
  EXPECT_EQ(*w->queue_len(), 1);
}

TEST_F(StoreTest, TheFileGrowsPastWhatTheWriterMapped) {
  // The writer reads through a memory map: rows it commits after it mapped the file, copied
  // from its log into a file grown well past that, read back in full by it and by a reader.
  auto w = Store::open(db);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(w->queue_push(0, "first"));
  // Opened while the database is still small, so that the growth below happens under a reader that
  // is already connected.
  auto r = Store::open_read_only(db);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(*r->queue_len(), 1);

  constexpr int lines = 3000;
  const auto line = [](int i) { return std::to_string(i) + std::string(1000, 'a' + i % 26); };
  for (int i = 1; i < lines; ++i) ASSERT_TRUE(w->queue_push(i, line(i)));
  // TRUNCATE copies the log into the main file and then empties it, so the rows below are read
  // from the grown file and not from the log. The temporary connection closes at the end of the
  // statement.
  Raw(db).must("PRAGMA wal_checkpoint(TRUNCATE)");
  // The lines alone exceed this bound: 2999 times 1000 letters plus 10,889 digits make 3,009,889
  // bytes, before any overhead of SQLite.
  ASSERT_GT(fs::file_size(db), std::uintmax_t{3'000'000});

  for (Store* s : {&*w, &*r}) {
    auto read = s->queue_peek(lines);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->size(), static_cast<std::size_t>(lines));
    // Starts at 1 because row 0 holds "first", which `line` did not make.
    for (int i = 1; i < lines; ++i) ASSERT_EQ((*read)[static_cast<std::size_t>(i)].line, line(i)) << i;
  }
}

// Reading beside a log takes both the -wal and the -shm file. A lone empty -wal, made here by hand
// after the writer closed, must not lead to that mode.
TEST_F(StoreTest, ReadOnlyWithOnlyOneLogFileOpensImmutable) {
  {
    auto w = Store::open(db);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->queue_push(1, "one"));
  }
  { std::ofstream(db.string() + "-wal"); }
  tolvaran::log::Capture cap;
  tolvaran::log::set_level(spdlog::level::debug);
  auto r = Store::open_read_only(db);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(cap.sink().contains("history: read-only and immutable, "));
  EXPECT_EQ(*r->queue_len(), 1);
}

// A symbolic link is refused as the last part of the path but followed in the folders above it.
// Both ways of opening an existing file are checked, the read-only one in each of its two modes.
TEST_F(StoreTest, ReadOnlyAndExistingRefuseALinkAsTheFile) {
  {
    auto w = Store::open(db);
    ASSERT_TRUE(w);
  }
  const fs::path link = dir.path() / "link.db";
  fs::create_symlink(db, link);
  EXPECT_FALSE(Store::open_read_only(link));
  EXPECT_FALSE(Store::open_existing(link));
  {
    // The same beside a writer's log files.
    auto w = Store::open(db);
    ASSERT_TRUE(w);
    // The log files are looked up by adding a suffix to the given name, so the link needs linked
    // companions. With both in place the open chooses the mode beside the log, as the captured
    // line shows, and is still refused.
    fs::create_symlink(db.string() + "-wal", link.string() + "-wal");
    fs::create_symlink(db.string() + "-shm", link.string() + "-shm");
    tolvaran::log::Capture cap;
    tolvaran::log::set_level(spdlog::level::debug);
    EXPECT_FALSE(Store::open_read_only(link));
    EXPECT_TRUE(cap.sink().contains("history: read-only beside its log, "));
  }
  // A link in a folder above the file is resolved.
  fs::create_directory_symlink(dir.path(), dir.path() / "up");
  EXPECT_TRUE(Store::open_read_only(dir.path() / "up" / "history.db"));
  EXPECT_TRUE(Store::open_existing(dir.path() / "up" / "history.db"));
}

// The counter moves by rows and not by statements: three pushes add 3, reads add nothing, and a
// single clear of three rows adds another 3, which makes g0 + 6.
TEST_F(StoreTest, GenerationCountsThisConnectionsChanges) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  const std::int64_t g0 = s->generation();
  ASSERT_TRUE(s->queue_push(1, "a"));
  ASSERT_TRUE(s->queue_push(2, "b"));
  ASSERT_TRUE(s->queue_push(3, "c"));
  EXPECT_EQ(s->generation(), g0 + 3);
  ASSERT_TRUE(s->queue_peek(10));
  ASSERT_TRUE(s->queue_len());
  EXPECT_EQ(s->generation(), g0 + 3);
  ASSERT_EQ(*s->queue_clear(), 3);
  EXPECT_EQ(s->generation(), g0 + 6);

  // Writes through another connection are not counted here.
  auto other = Store::open_existing(db);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->queue_push(4, "d"));
  EXPECT_EQ(s->generation(), g0 + 6);
}

// Writes of meta keys count in the generation, not in the data generation, which moves with
// every other write.
TEST_F(StoreTest, TheDataGenerationLeavesOutMetaKeys) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  const std::int64_t g0 = s->generation();
  const std::int64_t d0 = s->data_generation();
  ASSERT_TRUE(s->meta_set("a", "1"));
  ASSERT_TRUE(s->meta_set("a", "2"));
  ASSERT_TRUE(s->meta_set("b", "3"));
  ASSERT_TRUE(s->meta_delete("a"));
  // Deletes no row and so adds nothing. The 4 expected below come from the insert and update of a,
  // the insert of b and the delete of a.
  ASSERT_TRUE(s->meta_delete("nothing"));
  EXPECT_EQ(s->generation(), g0 + 4);
  EXPECT_EQ(s->data_generation(), d0);
  ASSERT_TRUE(s->queue_push(1, "a"));
  EXPECT_EQ(s->data_generation(), d0 + 1);
  {
    // Inside a transaction with other writes as well.
    auto tx = s->begin_write();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(s->meta_set("c", "4"));
    ASSERT_TRUE(s->queue_push(2, "b"));
    ASSERT_TRUE(tx->commit());
  }
  // One push before the transaction, and one key and one push within it, bring the total from 4 to
  // 7. Only the two pushes reach the data generation.
  EXPECT_EQ(s->generation(), g0 + 7);
  EXPECT_EQ(s->data_generation(), d0 + 2);
}

// Numbering is idempotent. The empty fingerprint takes no number, so a directly follows b with 2,
// and the repeated b keeps its 1.
TEST_F(StoreTest, NumberNetworkSkipsEmptyAndKeepsNumbers) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->number_network("b"));
  ASSERT_TRUE(s->number_network(""));
  ASSERT_TRUE(s->number_network("a"));
  ASSERT_TRUE(s->number_network("b"));
  Raw raw(db);
  EXPECT_EQ(raw.rows("SELECT n, fingerprint FROM network_number ORDER BY n"),
            (std::vector<std::vector<std::string>>{{"1", "b"}, {"2", "a"}}));
}

// A statement leaves the cache while it is in use and returns when its handle is destroyed, so the
// counts depend on the blocks. When a return makes seventeen, the least recently used one is
// dropped.
TEST_F(StoreTest, StatementCacheKeepsSixteenMostRecent) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  auto cached = [&] { return StoreAccess::cached_statements(*s); };
  auto prepare = [&](const std::string& sql) { return StoreAccess::prepare_cached(*s, sql); };
  {
    auto st = prepare("SELECT 0");
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(cached(), 1u);
  {
    auto st = prepare("SELECT 0");
    ASSERT_TRUE(st);
    EXPECT_EQ(cached(), 0u);  // taken out of the cache while in use
    ASSERT_TRUE(st->step());
    EXPECT_EQ(*st->get_i64(0), 0);
  }
  // Sixteen different texts go back one after another. The last of them finds "SELECT 0" and
  // fifteen others in the cache and pushes "SELECT 0" out.
  for (int i = 1; i <= 16; ++i) {
    auto st = prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(cached(), 16u);
  // "SELECT 0" was the least recently used and is gone; "SELECT 1" is still there.
  {
    auto st = prepare("SELECT 1");
    ASSERT_TRUE(st);
    EXPECT_EQ(cached(), 15u);
  }
  {
    auto st = prepare("SELECT 0");
    ASSERT_TRUE(st);
    EXPECT_EQ(cached(), 16u);  // prepared afresh, nothing taken from the cache
  }
  // A statement that goes back is reset and unbound.
  {
    auto st = prepare("SELECT ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::int64_t{42}));
    ASSERT_TRUE(st->step());
    EXPECT_EQ(*st->get_i64(0), 42);
  }
  {
    auto st = prepare("SELECT ?1");
    ASSERT_TRUE(st);
    // The same text is requested again, this time without a bind. A parameter with no value reads
    // as NULL; had the binding been kept, 42 would come back.
    ASSERT_TRUE(*st->step());
    EXPECT_TRUE(st->is_null(0));
  }
  // The cache survives a move of the store.
  Store moved = std::move(*s);
  // Finding 15 instead of 16 shows a cache hit after the move. `st` is declared after `moved` and
  // so is destroyed first, which lets it return to a store that still exists.
  auto st = StoreAccess::prepare_cached(moved, "SELECT ?1");
  ASSERT_TRUE(st);
  EXPECT_EQ(StoreAccess::cached_statements(moved), 15u);
}

// SQLite on its own would convert the text to the integer 0. The typed getter reports the mismatch
// instead, naming the column by its alias.
TEST_F(StoreTest, ColumnOfTheWrongTypeIsAnSqliteError) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  auto st = StoreAccess::prepare(*s, "SELECT 'text' AS word");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  auto v = st->get_i64(0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "sqlite: invalid column type Text at index: 0, name: word, expected Integer");
  // SQLite compiles just the first statement of a text, so the second would be dropped silently if
  // the rest were not checked.
  EXPECT_FALSE(StoreAccess::prepare(*s, "SELECT 1; SELECT 2"));
  auto bad = StoreAccess::prepare(*s, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sqlite: near \"SELEC\": syntax error");
}

// Errors can come from the callback or from the step itself, and both must end the walk and reach
// the caller. The difference shows in `seen`: 7 is recorded before the callback refuses it, while
// a failed step yields no row, so only 1 and 2 are there.
TEST_F(StoreTest, ForEachRowEndsAtTheFirstErrorOfAStepOrARow) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  struct Case {
    std::string sql;
    std::vector<std::int64_t> seen;
    std::string error;  // empty: the walk ends well
  };
  const std::vector<Case> cases = {
      {"SELECT value FROM json_each('[1,2,3]')", {1, 2, 3}, ""},
      {"SELECT value FROM json_each('[]')", {}, ""},
      // The row callback refuses the third row.
      {"SELECT value FROM json_each('[1,2,7,4]')", {1, 2, 7}, "json: seven"},
      // The third step fails inside SQLite.
      {"SELECT CASE WHEN value = 3 THEN json('{') ELSE value END FROM json_each('[1,2,3,4]')", {1, 2},
       "sqlite: malformed JSON"},
  };
  for (const Case& c : cases) {
    auto st = StoreAccess::prepare(*s, c.sql);
    ASSERT_TRUE(st) << c.sql;
    std::vector<std::int64_t> seen;
    auto walked = tolvaran::store::for_each_row(*st, [&](const tolvaran::store::Statement& row) -> tolvaran::store::Status {
      const std::int64_t v = TOLVARAN_TRY(row.get_i64(0));
      seen.push_back(v);
      if (v == 7) return std::unexpected(tolvaran::StoreError::json("seven"));
      return {};
    });
    EXPECT_EQ(seen, c.seen) << c.sql;
    // Success is mapped to an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(walked ? std::string() : walked.error().text(), c.error) << c.sql;
  }
}

// Covers the life of a transaction: the lock is taken at the start, the destructor rolls back, and
// a commit both keeps the changes and frees the lock.
TEST_F(StoreTest, ATransactionHoldsTheWriteLockAndRollsBackUnlessCommitted) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  Raw other(db);  // waits for no lock: a plain connection has no busy timeout
  {
    auto tx = tolvaran::store::Transaction::begin(*s);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(s->queue_push(1, "dropped"));
    // Taken at BEGIN, before anything was written: another writer is refused at once.
    EXPECT_EQ(other.exec("INSERT INTO meta (key, value) VALUES ('k', 'v')"), SQLITE_BUSY);
    // A second transaction on the same connection is refused, and the first stays open.
    auto nested = tolvaran::store::Transaction::begin(*s);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().text(), "sqlite: cannot start a transaction within a transaction");
  }
  // `tx` left its block without a commit, so the pushed row is gone.
  EXPECT_EQ(other.one("SELECT COUNT(*) FROM queue"), "0");
  {
    auto tx = tolvaran::store::Transaction::begin(*s);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(s->queue_push(2, "kept"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(other.column("SELECT line FROM queue"), (std::vector<std::string>{"kept"}));
  // Nothing is left open: the plain connection writes at once.
  EXPECT_EQ(other.exec("INSERT INTO meta (key, value) VALUES ('k', 'v')"), SQLITE_OK);
}

// Real time: the timing is the behaviour. Another connection holds the write lock; a write
// waits out the 5000 ms busy timeout and then fails.
TEST_F(StoreTest, WriteWaitsFiveSecondsForALockThenFails) {
  auto s = Store::open(db);
  ASSERT_TRUE(s);
  Raw holder(db);
  holder.must("BEGIN IMMEDIATE");
  // A steady clock is used because an adjustment of the system time during the wait would distort
  // the measured span.
  const auto start = std::chrono::steady_clock::now();
  auto r = s->queue_push(1, "x");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: database is locked");
  EXPECT_EQ(r.error().code, SQLITE_BUSY);
  EXPECT_GE(waited, 5.0);
  // Once, not twice: on two busy cores each sleep of SQLite's busy handler overruns, and a whole
  // wait was seen to take 5.9 s.
  EXPECT_LT(waited, 8.0);
  holder.must("ROLLBACK");
  // The failed write must leave the connection usable: once the lock is released, the same push
  // succeeds.
  EXPECT_TRUE(s->queue_push(1, "x"));
}

// A held write transaction: nothing of it is seen from outside until it commits, and dropping
// it without a commit gives back the queue and the keys as they were.
TEST_F(StoreTest, AHeldWriteTransactionKeepsItsChangesOnlyWhenCommitted) {
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->queue_push(100, "a"));
  ASSERT_TRUE(store->meta_set("tenant", "Acme"));
  {
    auto tx = store->begin_write();
    ASSERT_TRUE(tx) << tx.error().text();
    // `value_or(-1)` turns a failed call into a number that no count can equal, so an error fails
    // the comparison instead of being read as an empty queue.
    ASSERT_EQ(store->queue_clear().value_or(-1), 1);
    ASSERT_TRUE(store->meta_delete("tenant"));
    Raw outside(db);
    // The clear has already run on the store's own connection, yet an outside reader still finds
    // the committed row.
    EXPECT_EQ(outside.one("SELECT COUNT(*) FROM queue"), "1");
  }
  EXPECT_EQ(store->queue_len().value_or(-1), 1);
  EXPECT_EQ(store->meta_get("tenant").value_or(std::nullopt), "Acme");

  auto tx = store->begin_write();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(store->queue_clear());
  ASSERT_TRUE(store->meta_delete("tenant"));
  ASSERT_TRUE(tx->commit());
  // `tx` is still in scope after its commit, so a second call is possible; it must report an error
  // and not pass for another commit.
  EXPECT_FALSE(tx->commit()) << "a transaction commits once";
  Raw outside(db);
  EXPECT_EQ(outside.one("SELECT COUNT(*) FROM queue"), "0");
  EXPECT_EQ(outside.one("SELECT COUNT(*) FROM meta WHERE key = 'tenant'"), "0");
}
