// What the store's source files share and its public header keeps out of sight.
#pragma once

#include <sqlite3.h>

#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "tolvaran/core/store/store.hpp"

namespace tolvaran::store {

// The one SQLite connection of a `Store` and its cache of prepared statements, most recently
// used first. It lives behind a pointer so that statements keep a stable address to return to
// when the `Store` itself is moved.
struct Connection {
  sqlite3* db = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Takes the cached statement for `sql` out of the cache, or null when there is none.
  sqlite3_stmt* take(std::string_view sql);
  // Puts a statement back, reset and unbound, finalising the least recently used beyond 16.
  void give_back(std::string sql, sqlite3_stmt* stmt);
};

namespace detail {
// The store error for result code `rc` on `db`, with SQLite's own message.
StoreError error_of(sqlite3* db, int rc);
}  // namespace detail

}  // namespace tolvaran::store
