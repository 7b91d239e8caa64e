// The upload queue of history.db: lines wait here, in their final form, until the sink has
// taken them, they grow too old, or the computer leaves the sink.
#include <limits>

#include "row_readers.hpp"
#include "store_internal.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::store {

namespace {

// Runs one statement with up to one integer parameter and gives the rows it changed.
Result<std::int64_t> run_counted(Store& store, std::string_view sql, std::optional<std::int64_t> p1) {
  Statement st = TOLVARAN_TRY(StoreAccess::prepare(store, sql));
  if (p1) TOLVARAN_TRY(st.bind(1, *p1));
  return st.execute();
}

}  // namespace

Status Store::queue_push(std::int64_t ts, std::string_view line) {
  Statement st = TOLVARAN_TRY(prepare("INSERT INTO queue (ts, line) VALUES (?1, ?2)"));
  TOLVARAN_TRY(st.bind(1, ts));
  TOLVARAN_TRY(st.bind(2, line));
  TOLVARAN_TRY(st.execute());
  return {};
}

Status Store::queue_away(std::int64_t ts, std::int64_t ended_ts, std::string_view reason, std::string_view detail) {
  const std::string line =
      wire::EventRecord::away(ts, ended_ts, std::string(reason), std::string(detail)).to_json();
  return queue_push(ts, line);
}

Result<std::vector<QueuedLine>> Store::queue_peek(std::uint64_t n) {
  Statement st = TOLVARAN_TRY(prepare("SELECT id, line FROM queue ORDER BY id LIMIT ?1"));
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A line that does not read (NULL, not UTF-8) fails the whole peek: no partial list.
  return read_rows(st, rows::queued_line, static_cast<std::int64_t>(n > most ? most : n));
}

Status Store::queue_ack(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  // Either every listed line leaves the queue or none does.
  Transaction tx = TOLVARAN_TRY(Transaction::begin(*this));
  {
    Statement st = TOLVARAN_TRY(prepare("DELETE FROM queue WHERE id = ?1"));
    for (std::int64_t id : ids) {
      TOLVARAN_TRY(st.bind(1, id));
      TOLVARAN_TRY(st.execute());
    }
  }  // the statement is finished before the commit
  return tx.commit();
}

Result<std::int64_t> Store::queue_trim(std::int64_t keep) {
  return run_counted(*this, "DELETE FROM queue WHERE id NOT IN (SELECT id FROM queue ORDER BY id DESC LIMIT ?1)",
                     keep);
}

Result<std::int64_t> Store::queue_clear() { return run_counted(*this, "DELETE FROM queue", std::nullopt); }

Result<std::int64_t> Store::queue_drop_before(std::int64_t cut) {
  return run_counted(*this,
                     "DELETE FROM queue WHERE ts < ?1 OR (ts < ?1 + 60 AND CASE WHEN json_valid(line) THEN "
                     "json_extract(line, '$.type') END = 'minute')",
                     cut);
}

Result<std::int64_t> Store::queue_len() { return query_i64("SELECT COUNT(*) FROM queue"); }

}  // namespace tolvaran::store
