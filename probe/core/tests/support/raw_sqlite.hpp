// A plain SQLite connection of the test itself, the way an outside tool would look at a
// database file the store wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvaran::test_support {

// Query or open errors become test failures through gtest, so callers needn't test for them;
// exec() instead returns the code. It owns the connection, so copying is deleted: two owners would
// close one handle twice.
class RawSqlite {
 public:
  explicit RawSqlite(const std::filesystem::path& p, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    // SQLite normally hands back a handle even when opening fails, which is why the message can be
    // read from it and the destructor still closes it.
    if (sqlite3_open_v2(p.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
  }
  ~RawSqlite() { sqlite3_close_v2(db_); }
  RawSqlite(const RawSqlite&) = delete;
  RawSqlite& operator=(const RawSqlite&) = delete;

  int exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    // Kept until the next failing exec(); a later success does not clear it.
    if (rc != SQLITE_OK) last_error_ = msg != nullptr ? msg : "";
    sqlite3_free(msg);
    return rc;
  }
  // ASSERT_EQ returns from must() alone; the calling test carries on after a failure.
  void must(const std::string& sql) { ASSERT_EQ(exec(sql), SQLITE_OK) << sql << ": " << last_error_; }
  const std::string& last_error() const { return last_error_; }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // The pointer is good only until the next step, so the text is copied into the row. A
        // stored text "NULL" looks the same as a real NULL.
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) return "<none>";
    return r[0][0];
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : rows(sql)) out.push_back(r.at(0));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string last_error_;
};

}  // namespace tolvaran::test_support
