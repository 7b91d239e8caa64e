// history.db: the one SQLite database of measured minutes, checks, journal events, the upload
// queue, meta keys and network numbers. `Store` is its only owner: one connection, used by one
// thread at a time (opened without SQLite's own mutex), waiting up to 5000 ms for another
// connection's lock.
//
// Three ways in:
//   Store::open           read-write; creates folder and file, sets WAL, creates the schema, migrates
//   Store::open_existing  read-write on an existing file; nothing else is run
//   Store::open_read_only read-only beside the writer's WAL files, or as an immutable file
//
// Callers see the store's operations only. The SQL underneath (statements, transactions, the
// connection) belongs to the store's own sources: src/store/store_internal.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/store/rows.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::store {

// The error of every store operation: the SQLite layer's or the JSON layer's, shown as
// "sqlite: <message>" or "json: <message>".
struct StoreError {
  enum class Kind { sqlite, json };

  Kind kind = Kind::sqlite;
  // SQLite's extended result code for the sqlite kind (0 when the error is not SQLite's own,
  // such as a path holding a zero byte or a column of the wrong type).
  int code = 0;
  std::string message;

  static StoreError sqlite(int code, std::string message);
  static StoreError json(std::string message);
  static StoreError json(const tolvaran::json::Error& e);
  // The error of a query that had to give a row and gave none.
  static StoreError no_rows();

  std::string text() const;
  bool is_sqlite() const { return kind == Kind::sqlite; }
  bool is_json() const { return kind == Kind::json; }
};

template <class T>
using Result = std::expected<T, StoreError>;
using Status = std::expected<void, StoreError>;

// The schema version this code writes and reads.
inline constexpr std::int64_t schema_version = 3;
// How long an operation waits for another connection's lock.
inline constexpr int busy_timeout_ms = 5000;
// How much of the file the read-write connection reads through a memory map instead of copying
// each page in with a system call: room for years of history. The file never shrinks (rows are
// deleted, their pages reused), so a mapped page is never cut away under a reader. Read-only
// connections live for one request or view, where first touching each mapped page costs more
// than the copy it saves, so they read by system calls.
inline constexpr std::int64_t mapped_bytes = std::int64_t{1} << 30;
// How many prepared statements a connection keeps for the readers that ask for it.
inline constexpr std::size_t statement_cache_capacity = 16;

// The SQL test that a stored minute row counts as watched: not behind a sign-in page and no
// blocked probe on the router leg. Used for rows whose `watched` column is NULL.
extern const std::string_view watched_expression;

// The URI under which a database is opened read-only and immutable: "file://", the absolute
// path with every byte other than ASCII letters, digits and "-._~/:" written as %XX, then
// "?immutable=1".
std::string immutable_uri(const std::filesystem::path& path);

// Appended to the detail of an event that a previous run of the agent left open.
inline constexpr std::string_view orphan_suffix =
    " \u00B7 the agent stopped measuring while this was open, so when it ended is not known";

// The interval kinds the agent closes at the time it was last alive when it starts again.
inline constexpr std::array<EventKind, 5> orphan_interval_kinds = {
    EventKind::vpn, EventKind::tether, EventKind::dns_failing, EventKind::no_route, EventKind::part_unreachable};

struct Connection;
class Statement;
class Transaction;
struct StoreAccess;

// A write transaction that a caller holds across several operations of one store and work of
// its own outside the store: the store's changes made meanwhile stay only when `commit` succeeds,
// so the outside work decides whether they are kept. Dropped without a successful commit, it
// rolls back. Operations that open a transaction of their own (queue_ack, the history writes,
// migrate) cannot run inside one.
class WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // Commits; the transaction is over either way.
  Status commit();

 private:
  friend class Store;
  explicit WriteTransaction(std::unique_ptr<Transaction> tx);
  std::unique_ptr<Transaction> tx_;
};

// One upload line as the queue gives it back.
struct QueuedLine {
  std::int64_t id = 0;
  std::string line;
  friend bool operator==(const QueuedLine&, const QueuedLine&) = default;
};

// The panel's recent journal lines and the newest event of one kind: the recent window's
// events, newest start first (then highest id), and that newest event with the number of events
// of a counted kind from its start to the end of the window.
struct RecentEvents {
  std::vector<Event> events;
  std::optional<std::pair<Event, std::int64_t>> newest;
  friend bool operator==(const RecentEvents&, const RecentEvents&) = default;
};

// How much the history holds, for the panel's about view.
struct StoreFootprint {
  std::optional<std::int64_t> first_minute;  // the oldest stored minute, Unix seconds
  std::uint32_t checks = 0;                  // speed checks since the asked time
  std::uint64_t check_bytes = 0;             // the bytes those checks moved
  friend bool operator==(const StoreFootprint&, const StoreFootprint&) = default;
};

class Store {
 public:
  // The error of each opening names the file after its sentence ("sqlite: file is not a
  // database: <path>"), unless the path holds a zero byte.
  //
  // Read-write; creates the parent folders and the file when missing, sets WAL journaling,
  // creates the schema and migrates it to the current version.
  static Result<Store> open(const std::filesystem::path& path);
  // Read-write on an existing file; a missing file is an error. No pragma, schema or migration.
  static Result<Store> open_existing(const std::filesystem::path& path);
  // Read-only; every write is refused by SQLite ("query_only").
  static Result<Store> open_read_only(const std::filesystem::path& path);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Takes the write lock (waiting out the busy timeout) and opens a transaction held by the
  // caller.
  Result<WriteTransaction> begin_write();

  // Rows inserted, updated or deleted through this connection since it was opened. Callers
  // compare it with the value they saw last to notice their own writes.
  std::int64_t generation() const;
  // The same count without the writes of meta keys: the minutes, events, speed checks and the
  // upload queue have changed through this connection only when it has. The figures read from
  // them are kept with it, so the settings and bookkeeping written to meta keep them fresh.
  std::int64_t data_generation() const;

  // Moves the schema from version 0, 1 or 2 to 3 in one write transaction, then fills the
  // `watched` column of rows that lack it. Run by `open`.
  Status migrate();
  // Computes `watched` for every minute row whose column is NULL.
  Status fill_watched();
  // Whether `minute` has the `watched` column (a store that was not migrated may lack it). Once
  // seen, the answer is kept for the connection: a column is never dropped.
  Result<bool> has_watched_column();
  // Gives a network fingerprint its lasting number unless it has one; an empty one is skipped.
  Status number_network(std::string_view fingerprint);

  // ---- upload queue ----

  // Queues one upload line as given.
  Status queue_push(std::int64_t ts, std::string_view line);
  // Queues the away record of an absence from `ts` to `ended_ts`.
  Status queue_away(std::int64_t ts, std::int64_t ended_ts, std::string_view reason, std::string_view detail);
  // Up to `n` lines, oldest id first; nothing is removed.
  Result<std::vector<QueuedLine>> queue_peek(std::uint64_t n);
  // Removes the given lines in one transaction: all of them or, on failure, none.
  Status queue_ack(std::span<const std::int64_t> ids);
  // Keeps only the `keep` newest lines; gives how many were removed.
  Result<std::int64_t> queue_trim(std::int64_t keep);
  // Removes every line; gives how many.
  Result<std::int64_t> queue_clear();
  // Removes every line measured before `cut`, and every minute line before `cut` + 60.
  Result<std::int64_t> queue_drop_before(std::int64_t cut);
  // How many lines wait.
  Result<std::int64_t> queue_len();

  // ---- writing the history ----
  //
  // A minute, a check and an event's closing are each written with their upload line in one
  // transaction: either the row and its line are both stored, or neither is.

  // Stores the minute (replacing one with the same `ts`), numbers its network and queues the
  // very same JSON text as its upload line.
  Status put_minute(const MinuteRow& row);
  // Stores the check (replacing one with the same `ts`), numbers its network and queues it.
  Status put_test(const TestRecord& test);
  // Opens an event (not queued while open); gives its id. The words are stored as they are.
  Result<std::int64_t> open_event(std::int64_t ts, const OpenEventKind& kind, const OpenSeverity& severity,
                                  const OpenEventLeg& leg, std::string_view detail);
  // Ends an event and queues its line. An unknown id changes and queues nothing; closing an
  // event twice queues it twice.
  Status close_event(std::int64_t id, std::int64_t ended_ts);
  // The same, replacing the event's detail.
  Status close_event_with_detail(std::int64_t id, std::int64_t ended_ts, std::string_view detail);
  // Stores an absence of the agent, closed from the start and not queued; gives its id.
  Result<std::int64_t> put_away(std::int64_t ts, std::int64_t ended_ts, std::string_view detail);
  // Ends every open event one second after its start, with the orphan suffix on its detail;
  // nothing is queued. Gives how many.
  Result<std::int64_t> close_orphans();
  // Ends the open events of the given kinds that started before `at` at `at`, with the orphan
  // suffix; without `at` it does nothing. Nothing is queued. Gives how many.
  Result<std::int64_t> close_orphan_intervals(std::span<const EventKind> kinds, std::optional<std::int64_t> at);

  // A meta key's value, or none when the key is absent (names: store/meta_keys.hpp). Both are
  // cached statements: the daemon reads and writes meta keys every few seconds.
  Result<std::optional<std::string>> meta_get(std::string_view key);
  Status meta_set(std::string_view key, std::string_view value);
  // An absent key is no error.
  Status meta_delete(std::string_view key);

  // Deletes minutes, events (by their start, open ones too) and checks older than
  // `history_days`, and queued lines older than `queue_days`, counted back from `now`; then the
  // numbers of networks no row names any longer. The cut second itself is kept.
  Status prune(std::int64_t history_days, std::int64_t queue_days, double now);

  // ---- reading the history ----
  //
  // Times are whole Unix seconds unless named otherwise; `from` is inclusive, `to` exclusive.
  // A stored text that its record's reader refuses fails the whole read with the json kind;
  // no list is ever partial.

  // The newest minute, none when there is none.
  Result<std::optional<MinuteRow>> last_minute();
  // Minutes from `from` on, oldest first.
  Result<std::vector<MinuteRow>> minutes_since(std::int64_t from);
  Result<std::vector<MinuteRow>> minutes_between(std::int64_t from, std::int64_t to);
  // Each minute's internet median from `from` on, oldest first (a cached statement: the daemon
  // runs it often).
  Result<std::vector<RoundTrip>> round_trips_since(std::int64_t from);

  Result<std::vector<TestRecord>> tests_between(std::int64_t from, std::int64_t to);
  // The newest `limit` successful checks of `kind` on one network with the same tunnel (none:
  // only checks without a tunnel), newest first.
  Result<std::vector<TestRecord>> tests_on(std::string_view network, std::optional<std::string_view> tunnel,
                                           const wire::OpenTestKind& kind, std::int64_t limit);
  // The successful content checks with a download figure on one network with the same tunnel
  // over the 30 days up to `now` (floating seconds), newest first; only those of the last three
  // hours carry their Wi-Fi band. An empty network gives an empty list.
  Result<std::vector<score::SpeedCheck>> speed_history(std::string_view network,
                                                       std::optional<std::string_view> tunnel, double now);

  // One event by id, none when there is none.
  Result<std::optional<Event>> event(std::int64_t id);
  // Events that started within `span` seconds before `now`, are still open, or ended within it;
  // newest start first, at most `limit` (a cached statement: the daemon asks every two seconds).
  Result<std::vector<Event>> events(std::int64_t limit, double span, double now);
  // The newest `limit` events (by start, then id) that overlap [from, to), oldest first.
  Result<std::vector<Event>> events_between(std::int64_t from, std::int64_t to, std::int64_t limit);
  // The start of the newest event of `kind` that started at or before `at`, or none.
  Result<std::optional<double>> last_event_ts(EventKind kind, double at);

  // ---- networks and reliability ----

  // Every network in history by first sighting (minutes and checks), then fingerprint, with its
  // number (a network not numbered yet shows the one it would get next; nothing is written) and
  // the newest public address of its minutes.
  Result<std::vector<KeptNetwork>> kept_networks();
  // The stored numbers and the number issued last.
  Result<NetworkNumbering> network_numbers();
  // The minutes of [from, to) that have a network and a known network kind, oldest first.
  Result<std::vector<MinuteNetwork>> minute_networks_between(std::int64_t from, std::int64_t to);
  // The minutes of [from, to) whose network has a public address, oldest first.
  Result<std::vector<MinuteRow>> public_minutes_between(std::int64_t from, std::int64_t to);
  // The network of the newest minute at or before `at`; none without one.
  Result<std::optional<std::string>> newest_network(std::int64_t at);
  // The watched minutes of [from, to] (both inclusive), oldest first.
  Result<std::vector<WatchedRow>> watched_rows(std::int64_t from, std::int64_t to);
  // The outages and disruptions of the window that ends at `at`, charged by their watched time.
  Result<OutageStats> outage_stats(std::span<const Interval> unwatched, double window, double at);
  // The reliability figure of the newest network at `at` (floating seconds). Its statements are
  // cached: the daemon asks again whenever the store has changed, every few seconds.
  Result<ReliabilityFigure> reliability(double at);

  // ---- the panel's queries (cached statements: the panel asks every two seconds) ----

  // At most `limit` events that started in [since, until], and the newest event of
  // `newest_kind` that started in [newest_since, until] with the count of `counted_kind` events
  // that started from its start to `until`. `until` is cut to whole seconds toward zero.
  Result<RecentEvents> recent_events_and_newest(double until, std::int64_t since, std::int64_t limit,
                                                EventKind newest_kind, std::int64_t newest_since,
                                                EventKind counted_kind);
  // The oldest stored minute, and the number and bytes of the speed checks since `since`.
  Result<StoreFootprint> footprint(std::int64_t since);

 private:
  friend class Transaction;
  friend struct StoreAccess;

  // ---- SQL access for the store's own operations ----

  // A statement prepared for this call and finalised after it.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache of up to 16, prepared on first use; it returns to
  // the cache when dropped, and the least recently used one is finalised when the cache is full.
  Result<Statement> prepare_cached(std::string_view sql);
  // Runs a text of one or more statements without parameters.
  Status execute_batch(std::string_view sql);
  // Runs one statement without parameters and gives the first column of its first row as an
  // integer (a missing row is an error).
  Result<std::int64_t> query_i64(std::string_view sql);
  // How many statements wait in the connection's cache.
  std::size_t cached_statements() const;

  explicit Store(std::unique_ptr<Connection> conn);
  static Result<Store> open_with(const std::string& name, int flags);
  // Has the connection read the file through a memory map of up to `mapped_bytes`.
  void read_through_map();
  Result<std::vector<std::string>> fingerprints_by_first_sighting();
  Result<std::int64_t> migrate_locked();

  std::unique_ptr<Connection> conn_;
};

}  // namespace tolvaran::store

namespace tolvaran {
using store::Store;
using store::StoreError;
}  // namespace tolvaran
