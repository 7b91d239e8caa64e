// The schema migration of history.db and the network numbers it gives.
#include "row_readers.hpp"
#include "store_internal.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::store {

const std::string_view watched_expression =
    "NOT coalesce(json_extract(row, '$.captive'), 0)\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM json_each(row, '$.blocked')\n"
    "WHERE json_extract(value, '$.leg') = 'local'\n"
    ")";

Result<bool> Store::has_watched_column() {
  if (conn_->watched_column) return true;
  conn_->watched_column =
      TOLVARAN_TRY(query_i64("SELECT EXISTS (SELECT 1 FROM pragma_table_info('minute') WHERE name = 'watched')")) != 0;
  return conn_->watched_column;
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
// the order in which networks are remembered and numbered. Only the grouping statement runs
// here; the public addresses that the list of kept networks adds read row text, and a row that
// does not read must not stop an open.
Result<std::vector<std::string>> Store::fingerprints_by_first_sighting() {
  std::vector<std::string> out;
  for (KeptNetwork& n : TOLVARAN_TRY(rows::network_groups(*this))) out.push_back(std::move(n.fingerprint));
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
    if (!TOLVARAN_TRY(has_watched_column())) {
      TOLVARAN_TRY(execute_batch("ALTER TABLE minute ADD COLUMN watched INTEGER"));
    }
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

namespace {

// A stored minute the watched test cannot look into: SQLite's JSON functions stop the whole
// statement on text that is not JSON, and on a `blocked` list holding a bare string (the test
// reads each entry as an object). A minute that cannot be read cannot be shown to have been
// watched, so such rows count as unwatched, and they must not stop the open that fills the
// column: a failed open would keep every later minute from being stored.
constexpr std::string_view not_json = "NOT json_valid(row)";
constexpr std::string_view blocked_text = "EXISTS (SELECT 1 FROM json_each(row, '$.blocked') WHERE type = 'text')";

// "history: 2 stored minutes are not valid JSON; counted as not watched".
void warn_unreadable(std::int64_t count, std::string_view one, std::string_view many) {
  if (count <= 0) return;
  tolvaran::log::get("tolvaran_core::store")
      ->warn("history: {} stored {} {}; counted as not watched", count, count == 1 ? "minute" : "minutes",
             count == 1 ? one : many);
}

}  // namespace

Status Store::fill_watched() {
  if (TOLVARAN_TRY(query_i64("SELECT EXISTS (SELECT 1 FROM minute WHERE watched IS NULL)")) == 0) return {};
  // CASE looks at its branches in order and stops at the first that holds, so the JSON
  // functions only ever see rows that passed the checks before them.
  std::string counts = "SELECT coalesce(SUM(";
  counts += not_json;
  counts += "), 0), coalesce(SUM(CASE WHEN ";
  counts += not_json;
  counts += " THEN 0 ELSE ";
  counts += blocked_text;
  counts += " END), 0) FROM minute WHERE watched IS NULL";
  std::int64_t unreadable = 0;
  std::int64_t odd_blocked = 0;
  {
    Statement st = TOLVARAN_TRY(prepare(counts));
    if (TOLVARAN_TRY(st.step())) {
      unreadable = TOLVARAN_TRY(st.get_i64(0));
      odd_blocked = TOLVARAN_TRY(st.get_i64(1));
    }
  }
  std::string sql = "UPDATE minute SET watched = CASE WHEN ";
  sql += not_json;
  sql += " THEN 0 WHEN ";
  sql += blocked_text;
  sql += " THEN 0 ELSE (";
  sql += watched_expression;
  sql += ") END WHERE watched IS NULL";
  TOLVARAN_TRY(execute_batch(sql));
  warn_unreadable(unreadable, "is not valid JSON", "are not valid JSON");
  warn_unreadable(odd_blocked, "has a blocked list holding bare text", "have a blocked list holding bare text");
  return {};
}

}  // namespace tolvaran::store
