// The write side of the measured history: minutes, checks, journal events, meta keys and the
// hourly pruning.
#include <algorithm>
#include <limits>

#include "row_readers.hpp"
#include "store_internal.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::store {

namespace {

// The watched test on the record itself, the same as the SQL one for older rows: not behind a
// sign-in page and no blocked probe on the router leg.
bool watched(const MinuteRow& row) {
  // An empty `blocked` list passes `none_of`, so such a row is watched unless it is captive.
  return !row.captive && std::none_of(row.blocked.begin(), row.blocked.end(),
                                      [](const wire::BlockedProbe& b) { return b.leg == wire::BlockedLeg::local; });
}

// `t` less `days` days, held to the signed 64-bit range.
std::int64_t days_before(std::int64_t t, std::int64_t days) {
  // For example, `t` = 1000000 and 2 days give a span of 172800 and a result of 827200.
  std::int64_t span = 0;
  std::int64_t out = 0;
  // A huge positive count gives the lowest value, so `ts < cut` matches no row and pruning deletes
  // nothing; a wrapped span could put the cut anywhere.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &span)) {
    return days > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (__builtin_sub_overflow(t, span, &out)) {
    return span > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// `sql` must name exactly one parameter, the cut, or `bind_all` refuses it before anything runs.
// The result is the number of rows changed.
Result<std::int64_t> run_counted(Store& store, std::string_view sql, std::int64_t cut) {
  Statement st = TOLVARAN_TRY(StoreAccess::prepare(store, sql));
  TOLVARAN_TRY(bind_all(st, cut));
  return st.execute();
}

}  // namespace

// ---- minutes and checks ----

Status Store::put_minute(const MinuteRow& row) {
  // Built once and used twice, so the stored `row` column and the queued line hold the same text.
  const std::string text = row.to_json();
  std::optional<double> lag;
  // With no internet samples counted, `lag` stays empty and is bound as NULL rather than as a
  // number.
  if (row.internet.count != 0) lag = score::lag_ms(row.internet);
  std::optional<std::string_view> network;
  if (row.network) network = row.network->fingerprint;

  Transaction tx = TOLVARAN_TRY(Transaction::begin(*this));
  {
    // The inner block drops the statement before `commit`, which needs every statement inside the
    // transaction finished. An early return from here on drops `tx` and rolls back.
    Statement st = TOLVARAN_TRY(prepare(
        "INSERT OR REPLACE INTO minute (ts, row, lag, local_p50, edge_p50, internet_p50, network, watched)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    // A row without an edge leg and an edge leg without a median both end up as NULL.
    const std::optional<double> edge_p50 = row.edge ? row.edge->p50 : std::nullopt;
    TOLVARAN_TRY(bind_all(st, row.ts, std::string_view(text), lag, row.local.p50, edge_p50, row.internet.p50, network,
                          std::int64_t{watched(row) ? 1 : 0}));
    TOLVARAN_TRY(st.execute());
  }
  // Numbering the network and queueing the line share the transaction, so a failure in either also
  // takes back the minute.
  if (network) TOLVARAN_TRY(number_network(*network));
  TOLVARAN_TRY(queue_push(row.ts, text));
  return tx.commit();
}

Status Store::put_test(const TestRecord& test) {
  const std::string text = test.to_json();
  std::optional<std::int64_t> bytes;
  if (test.bytes) {
    // Clamped before the cast: a count above 9223372036854775807 is stored as that value instead
    // of turning negative in SQLite's signed integer.
    bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*test.bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  }

  Transaction tx = TOLVARAN_TRY(Transaction::begin(*this));
  {
    Statement st = TOLVARAN_TRY(prepare(
        "INSERT OR REPLACE INTO tests (ts, kind, engine, down_mbps, up_mbps, ping_idle, ping_loaded, jitter, bytes, "
        "ok, network, row)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    TOLVARAN_TRY(bind_all(st, test.ts, test.kind.word(), std::string_view(test.engine), test.down_mbps, test.up_mbps,
                          test.ping_idle, test.ping_loaded, test.jitter, bytes, std::int64_t{test.ok ? 1 : 0},
                          std::string_view(test.network.fingerprint), std::string_view(text)));
    TOLVARAN_TRY(st.execute());
  }
  TOLVARAN_TRY(number_network(test.network.fingerprint));
  TOLVARAN_TRY(queue_push(test.ts, text));
  return tx.commit();
}

// ---- events ----

Result<std::int64_t> Store::open_event(std::int64_t ts, const OpenEventKind& kind, const OpenSeverity& severity,
                                       const OpenEventLeg& leg, std::string_view detail) {
  // `ended_ts` is left out and so stays NULL, which is how the orphan updates below recognise an
  // open event. Nothing is queued here; the line follows when the event is closed.
  Statement st =
      TOLVARAN_TRY(prepare("INSERT INTO events (ts, kind, severity, leg, detail) VALUES (?1, ?2, ?3, ?4, ?5)"));
  TOLVARAN_TRY(bind_all(st, ts, kind.word(), severity.word(), leg.word(), detail));
  TOLVARAN_TRY(st.execute());
  // SQLite keeps this id per connection, so it is read before anything else can insert through the
  // same one.
  return sqlite3_last_insert_rowid(conn_->db);
}

namespace {

// The update that ends an event, then its line queued from the row as stored, all in one
// transaction: an event never ends without its line. A missing event queues nothing.
template <class... P>
Status close_and_queue(Store& store, std::int64_t id, std::string_view update, const P&... params) {
  // `params` go to ?1, ?2, … of `update` in order, while `id` is used only to read the row back;
  // callers therefore pass the id twice.
  Transaction tx = TOLVARAN_TRY(Transaction::begin(store));
  {
    Statement st = TOLVARAN_TRY(StoreAccess::prepare(store, update));
    TOLVARAN_TRY(bind_all(st, params...));
    TOLVARAN_TRY(st.execute());
  }
  // Reading after the update, inside the same transaction, gives the line the new end and detail.
  // For an unknown id the update changes no row, `event` gives none, and the commit still
  // succeeds.
  if (auto e = TOLVARAN_TRY(store.event(id))) {
    const std::string line =
        wire::EventRecord::make(e->kind, std::move(e->leg), e->ts, e->ended_ts, e->severity, std::move(e->detail))
            .to_json();
    TOLVARAN_TRY(store.queue_push(e->ts, line));
  }
  return tx.commit();
}

}  // namespace

// The stored detail is kept. The update does not test for an earlier end, so closing an event
// again overwrites `ended_ts` and queues another line.
Status Store::close_event(std::int64_t id, std::int64_t ended_ts) {
  return close_and_queue(*this, id, "UPDATE events SET ended_ts = ?1 WHERE id = ?2", ended_ts, id);
}

// `detail` replaces the stored text, unlike the orphan updates, which append to it.
Status Store::close_event_with_detail(std::int64_t id, std::int64_t ended_ts, std::string_view detail) {
  return close_and_queue(*this, id, "UPDATE events SET ended_ts = ?1, detail = ?2 WHERE id = ?3", ended_ts, detail,
                         id);
}

// The event is inserted with its end already set, so the orphan updates never match it. It queues
// no line.
Result<std::int64_t> Store::put_away(std::int64_t ts, std::int64_t ended_ts, std::string_view detail) {
  Statement st = TOLVARAN_TRY(
      prepare("INSERT INTO events (ts, ended_ts, kind, severity, leg, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TOLVARAN_TRY(bind_all(st, ts, ended_ts, word(EventKind::away), word(Severity::ok), "", detail));
  TOLVARAN_TRY(st.execute());
  return sqlite3_last_insert_rowid(conn_->db);
}

// Every open event ends one second after its start, so one opened at 1000 ends at 1001. COALESCE
// is needed because NULL || text is NULL in SQL, which would lose the suffix. No lines are queued.
Result<std::int64_t> Store::close_orphans() {
  Statement st = TOLVARAN_TRY(prepare(
      "UPDATE events SET ended_ts = ts + 1, detail = COALESCE(detail, '') || ?1\n"
      "WHERE ended_ts IS NULL"));
  TOLVARAN_TRY(bind_all(st, orphan_suffix));
  return st.execute();
}

// Without `at` nothing is closed and the count is 0. The strict `ts < ?1` keeps each end after its
// start: with `at` 500, an event from 400 ends at 500, while one from 500 stays open.
Result<std::int64_t> Store::close_orphan_intervals(std::span<const EventKind> kinds, std::optional<std::int64_t> at) {
  if (!at) return std::int64_t{0};
  Statement st = TOLVARAN_TRY(prepare(
      "UPDATE events SET ended_ts = ?1, detail = COALESCE(detail, '') || ?2\n"
      "WHERE ended_ts IS NULL AND kind = ?3 AND ts < ?1"));
  std::int64_t closed = 0;
  // One statement serves all kinds, since `bind_all` resets it each time. A repeated kind adds 0,
  // its events being closed already.
  for (EventKind kind : kinds) {
    TOLVARAN_TRY(bind_all(st, *at, orphan_suffix, word(kind)));
    closed += TOLVARAN_TRY(st.execute());
  }
  return closed;
}

// ---- meta keys ----

Result<std::optional<std::string>> Store::meta_get(std::string_view key) {
  Statement st = TOLVARAN_TRY(prepare_cached("SELECT value FROM meta WHERE key = ?1"));
  // A missing key gives an empty optional, apart from errors; a NULL or non-text value is an error
  // from `get_text`.
  return read_one(st, [](const Statement& row) { return row.get_text(0); }, key);
}

Status Store::meta_set(std::string_view key, std::string_view value) {
  Statement st = TOLVARAN_TRY(
      prepare_cached("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  TOLVARAN_TRY(bind_all(st, key, value));
  // The total runs for the whole life of the connection, so the difference around `execute` is
  // this write's share. An upsert counts 1 even when the value stays the same.
  const std::int64_t before = sqlite3_total_changes64(conn_->db);
  TOLVARAN_TRY(st.execute());
  conn_->meta_changes += sqlite3_total_changes64(conn_->db) - before;
  return {};
}

// Deleting an absent key succeeds and adds 0 to `meta_changes`.
Status Store::meta_delete(std::string_view key) {
  Statement st = TOLVARAN_TRY(prepare("DELETE FROM meta WHERE key = ?1"));
  TOLVARAN_TRY(bind_all(st, key));
  const std::int64_t before = sqlite3_total_changes64(conn_->db);
  TOLVARAN_TRY(st.execute());
  conn_->meta_changes += sqlite3_total_changes64(conn_->db) - before;
  return {};
}

// ---- pruning ----

Status Store::prune(std::int64_t history_days, std::int64_t queue_days, double now) {
  // Both cuts come from one reading of the time. With `t` = 10000000 and 30 days the cut is
  // 7408000, and a row exactly at the cut is kept.
  const std::int64_t t = whole_seconds(now);
  const std::int64_t history_cut = days_before(t, history_days);
  const std::int64_t queue_cut = days_before(t, queue_days);
  TOLVARAN_TRY(run_counted(*this, "DELETE FROM minute WHERE ts < ?1", history_cut));
  // Events go by their start, whether or not they have ended.
  TOLVARAN_TRY(run_counted(*this, "DELETE FROM events WHERE ts < ?1", history_cut));
  TOLVARAN_TRY(run_counted(*this, "DELETE FROM tests WHERE ts < ?1", history_cut));
  TOLVARAN_TRY(run_counted(*this, "DELETE FROM queue WHERE ts < ?1", queue_cut));
  // Runs last, so it sees the tables after the old rows are gone. No transaction is opened here,
  // so an error part-way does not itself undo the earlier deletes.
  TOLVARAN_TRY(rows::drop_unused_network_numbers(*this));
  return {};
}

}  // namespace tolvaran::store
