// The SQL underneath the store, which its public header keeps out of sight: the connection and
// its statement cache, prepared statements, the write transaction and the row walk. Included by
// the store's own sources (and the store's tests); the rest of the system sees `Store` only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvaran/core/store/store.hpp"
#include "tolvaran/base/expected.hpp"

namespace tolvaran::store {

// The one SQLite connection of a `Store` and its cache of prepared statements, most recently
// used first. It lives behind a pointer so that statements keep a stable address to return to
// when the `Store` itself is moved.
struct Connection {
  sqlite3* db = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;
  // The `watched` column was seen in `minute` (a column, once there, stays).
  bool watched_column = false;
  // Rows changed by writes of meta keys through this connection.
  std::int64_t meta_changes = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Takes the cached statement for `sql` out of the cache, or null when there is none.
  sqlite3_stmt* take(std::string_view sql);
  // Puts a statement back, reset and unbound, finalising the least recently used beyond 16.
  void give_back(std::string sql, sqlite3_stmt* stmt);
};

// One prepared statement. Fresh statements are finalised when dropped; statements taken from
// the connection's cache go back to it, reset and unbound. A statement never outlives the
// `Store` that prepared it.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind_null(int index);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value.has_value()) return bind_null(index);
    return bind(index, *value);
  }

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end and gives the number of rows it changed.
  Result<std::int64_t> execute();
  // Resets the statement so it can run again; the bindings stay.
  void reset();
  // How many parameters the statement's text names.
  int parameter_count() const;

  // Column readers for the current row, numbered from 0. A value of another SQLite type is a
  // column-type error of the sqlite kind naming the column; the optional forms read NULL as
  // empty, the others refuse it.
  bool is_null(int column) const;
  Result<std::int64_t> get_i64(int column) const;
  Result<std::optional<std::int64_t>> get_opt_i64(int column) const;
  // An integer: 0 is false, any other value true.
  Result<bool> get_bool(int column) const;
  // Integers are taken as floats.
  Result<double> get_f64(int column) const;
  Result<std::optional<double>> get_opt_f64(int column) const;
  // TEXT holding valid UTF-8 only: other bytes are a column-type error too.
  Result<std::string> get_text(int column) const;
  Result<std::optional<std::string>> get_opt_text(int column) const;
  // The bytes of a TEXT value as SQLite holds them, unchecked and valid until the next step;
  // empty for a value of another type. For readers that check every byte themselves.
  std::optional<std::string_view> text_bytes(int column) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Store;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string cache_key, bool cached);
  StoreError error(int rc) const;
  // "invalid column type <got><got_note> at index: <i>, name: <column>, expected <wanted>"
  StoreError column_type_error(int column, std::string_view wanted, std::string_view got_note = {}) const;
  void release();

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;
  bool cached_ = false;
};

// Steps `st` to its end and calls `row(st)` for every row; `row` gives a `Status`. The first
// error, of a step or of `row`, ends the walk and is given back.
template <class F>
Status for_each_row(Statement& st, F&& row) {
  for (;;) {
    if (!TOLVARAN_TRY(st.step())) return {};
    TOLVARAN_TRY(row(st));
  }
}

// Binds `params` to ?1, ?2, … in order. A statement that names another number of parameters is
// refused before anything is bound or run. The statement is reset first, so one statement can be
// read again with new parameters after a read that ran to its end.
template <class... P>
Status bind_all(Statement& st, const P&... params) {
  st.reset();
  if (st.parameter_count() != static_cast<int>(sizeof...(P))) {
    return std::unexpected(StoreError::sqlite(0, "the statement takes " + std::to_string(st.parameter_count()) +
                                                     " parameters, " + std::to_string(sizeof...(P)) + " were given"));
  }
  int index = 0;
  Status r;
  // Stops at the first failure: later bindings are skipped once `r` holds an error.
  ((r = r ? st.bind(++index, params) : r), ...);
  return r;
}

// The value a row mapper gives: a mapper is called with the statement on a row and returns
// `Result<T>`.
template <class F>
using RowValue = typename std::invoke_result_t<F&, const Statement&>::value_type;

// Single-row read: binds `params`, runs the statement and maps its first row. Gives the value,
// an empty optional when the statement gave no row (the no-row outcome, kept apart from the
// errors), or the error of the step or the mapper. Rows after the first are not read.
template <class F, class... P>
Result<std::optional<RowValue<F>>> read_one(Statement& st, F&& map, const P&... params) {
  TOLVARAN_TRY(bind_all(st, params...));
  if (!TOLVARAN_TRY(st.step())) return std::optional<RowValue<F>>();
  Result<RowValue<F>> value = map(static_cast<const Statement&>(st));
  st.reset();  // ends the read at once, rather than when the statement is dropped
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<RowValue<F>>(std::move(*value));
}

// Multi-row read: binds `params`, runs the statement and maps every row in the order the
// statement gives them. The first row that fails (a step or its mapper) ends the read with that
// error; no partial list is given.
template <class F, class... P>
Result<std::vector<RowValue<F>>> read_rows(Statement& st, F&& map, const P&... params) {
  TOLVARAN_TRY(bind_all(st, params...));
  std::vector<RowValue<F>> out;
  TOLVARAN_TRY(for_each_row(st, [&](const Statement& row) -> Status {
    out.push_back(TOLVARAN_TRY(map(row)));
    return {};
  }));
  return out;
}

// One write transaction: BEGIN IMMEDIATE takes the write lock at once (waiting out the busy
// timeout), so the work inside never fails half-way for want of it. Dropped without a
// successful `commit`, it rolls back whatever is still open. Statements used inside must be
// finished (run to their end, reset or dropped) before the commit.
class Transaction {
 public:
  static Result<Transaction> begin(Store& store);

  Transaction(Transaction&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits. A COMMIT that fails and leaves the transaction open (another connection still
  // reading, say) rolls it back at once; either way the transaction is over.
  Status commit();

 private:
  explicit Transaction(Store& store) : store_(&store) {}
  Store* store_ = nullptr;  // none once committed or moved from
};

// The store's SQL access from outside `Store`'s own members: its tests and the store's free
// functions.
struct StoreAccess {
  static Result<Statement> prepare(Store& s, std::string_view sql) { return s.prepare(sql); }
  static Result<Statement> prepare_cached(Store& s, std::string_view sql) { return s.prepare_cached(sql); }
  static Status execute_batch(Store& s, std::string_view sql) { return s.execute_batch(sql); }
  static std::size_t cached_statements(const Store& s) { return s.cached_statements(); }
};

namespace detail {
// The store error for result code `rc` on `db`, with SQLite's own message.
StoreError error_of(sqlite3* db, int rc);
}  // namespace detail

}  // namespace tolvaran::store
