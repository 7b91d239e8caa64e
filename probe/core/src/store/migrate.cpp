// The schema migration of history.db and the network numbers it gives.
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
  return TOLVARAN_TRY(query_i64("SELECT EXISTS (SELECT 1 FROM pragma_table_info('minute') WHERE name = 'watched')")) != 0;
}

Status Store::number_network(std::string_view fingerprint) {
  if (fingerprint.empty()) return {};
  Statement st = TOLVARAN_TRY(prepare(
      "INSERT INTO network_number (fingerprint)\n"
      "SELECT ?1 WHERE NOT EXISTS\n"
      "(SELECT 1 FROM network_number WHERE fingerprint = ?1)"));
  TOLVARAN_TRY(st.bind(1, fingerprint));
  TOLVARAN_TRY(st.execute());
  return {};
}

// Every fingerprint in history, by first sighting across minutes and tests, then by its text:
// the order in which networks are remembered and numbered.
Result<std::vector<std::string>> Store::fingerprints_by_first_sighting() {
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT network, MIN(ts), MAX(ts), SUM(minutes) FROM (\n"
      "SELECT network, ts, 1 AS minutes FROM minute\n"
      "WHERE network IS NOT NULL AND network != ''\n"
      "UNION ALL\n"
      "SELECT network, ts, 0 AS minutes FROM tests\n"
      "WHERE network IS NOT NULL AND network != ''\n"
      ")\n"
      "GROUP BY network ORDER BY MIN(ts), network"));
  std::vector<std::string> out;
  TOLVARAN_TRY(for_each_row(st, [&](const Statement& row) -> Status {
    out.push_back(TOLVARAN_TRY(row.get_text(0)));
    return {};
  }));
  return out;
}

// The steps inside the write transaction; gives the version found. The version is read again
// under the lock, so of two processes opening at once only the first migrates.
Result<std::int64_t> Store::migrate_locked() {
  const std::int64_t v = TOLVARAN_TRY(query_i64("PRAGMA user_version"));
  if (v < 2) {
    for (const std::string& fp : TOLVARAN_TRY(fingerprints_by_first_sighting())) TOLVARAN_TRY(number_network(fp));
  }
  if (v < schema_version) {
    if (!TOLVARAN_TRY(has_watched_column())) TOLVARAN_TRY(execute_batch("ALTER TABLE minute ADD COLUMN watched INTEGER"));
    TOLVARAN_TRY(execute_batch("CREATE INDEX IF NOT EXISTS minute_watched ON minute(watched, ts, network)"));
    TOLVARAN_TRY(execute_batch("PRAGMA user_version = " + std::to_string(schema_version)));
  }
  return v;
}

Status Store::migrate() {
  if (TOLVARAN_TRY(query_i64("PRAGMA user_version")) < schema_version) {
    Transaction tx = TOLVARAN_TRY(Transaction::begin(*this));
    const std::int64_t v = TOLVARAN_TRY(migrate_locked());
    TOLVARAN_TRY(tx.commit());
    if (v < schema_version) {
      tolvaran::log::get("tolvaran_core::store")
          ->info("history: schema migrated from version {} to {}", v, schema_version);
    }
  }
  return fill_watched();
}

Status Store::fill_watched() {
  if (TOLVARAN_TRY(query_i64("SELECT EXISTS (SELECT 1 FROM minute WHERE watched IS NULL)")) == 0) return {};
  std::string sql = "UPDATE minute SET watched = (";
  sql += watched_expression;
  sql += ") WHERE watched IS NULL";
  return execute_batch(sql);
}

}  // namespace tolvaran::store
