// The upload queue of history.db: lines wait here, in their final form, until the sink has
// taken them, they grow too old, or the computer leaves the sink.
#include <sqlite3.h>

#include <limits>

#include "store_internal.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::store {

namespace {

// Runs one statement with up to one integer parameter and gives the rows it changed.
Result<std::int64_t> run_counted(Store& store, std::string_view sql, std::optional<std::int64_t> p1) {
  auto st = store.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  // Without a value nothing is bound, which suits a statement that has no ?1.
  if (p1) {
    if (auto r = st->bind(1, *p1); !r) return std::unexpected(std::move(r.error()));
  }
  return st->execute();
}

}  // namespace

Status Store::queue_push(std::int64_t ts, std::string_view line) {
  auto st = prepare("INSERT INTO queue (ts, line) VALUES (?1, ?2)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, ts); !r) return r;
  if (auto r = st->bind(2, line); !r) return r;
  if (auto r = st->execute(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

Status Store::queue_away(std::int64_t ts, std::int64_t ended_ts, std::string_view reason, std::string_view detail) {
  // The time goes both into the JSON and into the ts column; queue_drop_before compares the
  // column, not the text.
  const std::string line =
      wire::EventRecord::away(ts, ended_ts, std::string(reason), std::string(detail)).to_json();
  return queue_push(ts, line);
}

// Gives the oldest lines first and removes none: a line stays queued until its id is passed to
// queue_ack. An error partway gives up the lines already read.
Result<std::vector<QueuedLine>> Store::queue_peek(std::uint64_t n) {
  auto st = prepare("SELECT id, line FROM queue ORDER BY id LIMIT ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A larger n would turn negative in the cast, and SQLite takes a negative LIMIT as no limit.
  if (auto r = st->bind(1, static_cast<std::int64_t>(n > most ? most : n)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::vector<QueuedLine> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = st->get_i64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto line = st->get_text(1);
    if (!line) return std::unexpected(std::move(line.error()));
    out.push_back(QueuedLine{*id, std::move(*line)});
  }
  return out;
}

Status Store::queue_ack(std::span<const std::int64_t> ids) {
  // Fails when a transaction is already open, and then returns before the rollback below could
  // undo that outer one.
  if (auto r = execute_batch("BEGIN DEFERRED"); !r) return r;
  auto body = [&]() -> Status {
    auto st = prepare("DELETE FROM queue WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    for (std::int64_t id : ids) {
      // An id that is repeated or no longer queued deletes no row and is not an error.
      if (auto r = st->bind(1, id); !r) return r;
      if (auto r = st->execute(); !r) return std::unexpected(std::move(r.error()));
    }
    // The statement must be finished before the commit.
    *st = Statement();
    return execute_batch("COMMIT");
  };
  Status r = body();
  // Autocommit is off only while a transaction is open. SQLite ends it by itself on some errors,
  // and a ROLLBACK would then have nothing to undo.
  if (!r && sqlite3_get_autocommit(conn_->db) == 0) {
    // Either every listed line leaves the queue or none does.
    (void)execute_batch("ROLLBACK");
  }
  return r;
}

Result<std::int64_t> Store::queue_trim(std::int64_t keep) {
  return run_counted(*this, "DELETE FROM queue WHERE id NOT IN (SELECT id FROM queue ORDER BY id DESC LIMIT ?1)",
                     keep);
}

Result<std::int64_t> Store::queue_clear() { return run_counted(*this, "DELETE FROM queue", std::nullopt); }

Result<std::int64_t> Store::queue_drop_before(std::int64_t cut) {
  // With cut = 1000 every line before 1000 goes, and so do minute lines from 1000 to 1059, while
  // other types at those times stay. json_extract raises an error on malformed JSON, which would
  // fail the whole delete; the CASE gives NULL for such a line, so it is judged by ts < cut alone.
  return run_counted(*this,
                     "DELETE FROM queue WHERE ts < ?1 OR (ts < ?1 + 60 AND CASE WHEN json_valid(line) THEN "
                     "json_extract(line, '$.type') END = 'minute')",
                     cut);
}

Result<std::int64_t> Store::queue_len() { return query_i64("SELECT COUNT(*) FROM queue"); }

}  // namespace tolvaran::store
