// The schema migration of history.db and the network numbers it gives.
#include <sqlite3.h>

#include "store_internal.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/log.hpp"

namespace tolvaran::store {

const std::string_view watched_expression =
    "NOT coalesce(json_extract(row, '$.captive'), 0)\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM json_each(row, '$.blocked')\n"
    "WHERE json_extract(value, '$.leg') = 'local'\n"
    ")";

Result<bool> Store::has_watched_column() {
  auto v = query_i64("SELECT EXISTS (SELECT 1 FROM pragma_table_info('minute') WHERE name = 'watched')");
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

Status Store::number_network(std::string_view fingerprint) {
  if (fingerprint.empty()) return {};
  auto st = prepare(
      "INSERT INTO network_number (fingerprint)\n"
      "SELECT ?1 WHERE NOT EXISTS\n"
      "(SELECT 1 FROM network_number WHERE fingerprint = ?1)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, fingerprint); !r) return r;
  if (auto r = st->execute(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// Every fingerprint in history, by first sighting across minutes and tests, then by its text:
// the order in which networks are remembered and numbered.
Result<std::vector<std::string>> Store::fingerprints_by_first_sighting() {
  auto st = prepare(
      "SELECT network, MIN(ts), MAX(ts), SUM(minutes) FROM (\n"
      "SELECT network, ts, 1 AS minutes FROM minute\n"
      "WHERE network IS NOT NULL AND network != ''\n"
      "UNION ALL\n"
      "SELECT network, ts, 0 AS minutes FROM tests\n"
      "WHERE network IS NOT NULL AND network != ''\n"
      ")\n"
      "GROUP BY network ORDER BY MIN(ts), network");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto fp = st->get_text(0);
    if (!fp) return std::unexpected(std::move(fp.error()));
    out.push_back(std::move(*fp));
  }
  return out;
}

// Steps inside the write transaction: the version is read again under the lock, so of two
// processes opening at once only the first migrates and the second only commits.
Status Store::migrate_locked() {
  auto version = query_i64("PRAGMA user_version");
  if (!version) return std::unexpected(std::move(version.error()));
  const std::int64_t v = *version;
  if (v < 2) {
    auto fingerprints = fingerprints_by_first_sighting();
    if (!fingerprints) return std::unexpected(std::move(fingerprints.error()));
    for (const std::string& fp : *fingerprints) {
      if (auto r = number_network(fp); !r) return r;
    }
  }
  if (v < schema_version) {
    auto has = has_watched_column();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) {
      if (auto r = execute_batch("ALTER TABLE minute ADD COLUMN watched INTEGER"); !r) return r;
    }
    if (auto r = execute_batch("CREATE INDEX IF NOT EXISTS minute_watched ON minute(watched, ts, network)"); !r) {
      return r;
    }
    if (auto r = execute_batch("PRAGMA user_version = " + std::to_string(schema_version)); !r) return r;
  }
  if (auto r = execute_batch("COMMIT"); !r) return r;
  if (v < schema_version) {
    tolvaran::log::get("tolvaran_core::store")
        ->info("history: schema migrated from version {} to {}", v, schema_version);
  }
  return {};
}

Status Store::migrate() {
  auto version = query_i64("PRAGMA user_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version < schema_version) {
    if (auto r = execute_batch("BEGIN IMMEDIATE"); !r) return r;
    if (auto r = migrate_locked(); !r) {
      // Roll back only what is still open: a failed COMMIT may already have ended it.
      if (sqlite3_get_autocommit(conn_->db) == 0) (void)execute_batch("ROLLBACK");
      return r;
    }
  }
  return fill_watched();
}

Status Store::fill_watched() {
  auto pending = query_i64("SELECT EXISTS (SELECT 1 FROM minute WHERE watched IS NULL)");
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending == 0) return {};
  std::string sql = "UPDATE minute SET watched = (";
  sql += watched_expression;
  sql += ") WHERE watched IS NULL";
  return execute_batch(sql);
}

}  // namespace tolvaran::store
