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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"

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
// How many prepared statements a connection keeps for the readers that ask for it.
inline constexpr std::size_t statement_cache_capacity = 16;

// The SQL test that a stored minute row counts as watched: not behind a sign-in page and no
// blocked probe on the router leg. Used for rows whose `watched` column is NULL.
extern const std::string_view watched_expression;

// The URI under which a database is opened read-only and immutable: "file://", the absolute
// path with every byte other than ASCII letters, digits and "-._~/:" written as %XX, then
// "?immutable=1".
std::string immutable_uri(const std::filesystem::path& path);

struct Connection;
class Statement;
class Transaction;
struct StoreAccess;

// One upload line as the queue gives it back.
struct QueuedLine {
  std::int64_t id = 0;
  std::string line;
  friend bool operator==(const QueuedLine&, const QueuedLine&) = default;
};

class Store {
 public:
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

  // Rows inserted, updated or deleted through this connection since it was opened. Callers
  // compare it with the value they saw last to notice their own writes.
  std::int64_t generation() const;

  // Moves the schema from version 0, 1 or 2 to 3 in one write transaction, then fills the
  // `watched` column of rows that lack it. Run by `open`.
  Status migrate();
  // Computes `watched` for every minute row whose column is NULL.
  Status fill_watched();
  // Whether `minute` has the `watched` column (a store that was not migrated may lack it).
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
  Result<std::vector<std::string>> fingerprints_by_first_sighting();
  Result<std::int64_t> migrate_locked();

  std::unique_ptr<Connection> conn_;
};

}  // namespace tolvaran::store

namespace tolvaran {
using store::Store;
using store::StoreError;
}  // namespace tolvaran
