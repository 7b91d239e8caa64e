// The row shapes of the history queries and the statements around network numbers.
#include "row_readers.hpp"

#include <algorithm>
#include <limits>

namespace tolvaran::store::rows {

namespace {

// An optional text column where NULL stands for the empty text.
Result<std::string> text_or_empty(const Statement& row, int column) {
  // Only NULL becomes the empty text; a number, a blob or invalid UTF-8 still fails the row.
  return TOLVARAN_TRY(row.get_opt_text(column)).value_or(std::string());
}

}  // namespace

// Reads columns 0 to 6 and ignores what follows, so the panel's query can put its count in column
// 7 and still use this mapper.
Result<Event> event(const Statement& row) {
  Event e;
  e.id = TOLVARAN_TRY(row.get_i64(0));
  e.ts = TOLVARAN_TRY(row.get_i64(1));
  e.ended_ts = TOLVARAN_TRY(row.get_opt_i64(2));
  e.kind = OpenEventKind(TOLVARAN_TRY(text_or_empty(row, 3)));
  e.severity = OpenSeverity(TOLVARAN_TRY(text_or_empty(row, 4)));
  e.leg = OpenEventLeg(TOLVARAN_TRY(text_or_empty(row, 5)));
  e.detail = TOLVARAN_TRY(text_or_empty(row, 6));
  return e;
}

Result<QueuedLine> queued_line(const Statement& row) {
  const std::int64_t id = TOLVARAN_TRY(row.get_i64(0));
  return QueuedLine{id, TOLVARAN_TRY(row.get_text(1))};
}

// A NULL network fails the row here, while `watched_row` keeps it as an absent value that can be
// matched later.
Result<NetworkMinute> network_minute(const Statement& row) {
  NetworkMinute m;
  m.ts = TOLVARAN_TRY(row.get_i64(0));
  m.network = TOLVARAN_TRY(row.get_text(1));
  m.kind = TOLVARAN_TRY(row.get_opt_text(2));
  return m;
}

Result<WatchedRow> watched_row(const Statement& row) {
  const std::int64_t ts = TOLVARAN_TRY(row.get_i64(0));
  return WatchedRow{ts, TOLVARAN_TRY(row.get_opt_text(1))};
}

Result<RoundTrip> round_trip(const Statement& row) {
  const std::int64_t ts = TOLVARAN_TRY(row.get_i64(0));
  return RoundTrip{ts, TOLVARAN_TRY(row.get_opt_f64(1))};
}

// Unlike in `event`, a NULL kind is an error here and not an empty text. Other kinds may pass:
// `outage_stats_of` skips them.
Result<OutageRow> outage_row(const Statement& row) {
  OutageRow o;
  o.ts = TOLVARAN_TRY(row.get_i64(0));
  o.ended_ts = TOLVARAN_TRY(row.get_opt_i64(1));
  o.kind = OpenEventKind(TOLVARAN_TRY(row.get_text(2)));
  return o;
}

Result<KeptNetwork> network_group(const Statement& row) {
  KeptNetwork n;
  n.fingerprint = TOLVARAN_TRY(row.get_text(0));
  n.first_ts = TOLVARAN_TRY(row.get_i64(1));
  n.last_ts = TOLVARAN_TRY(row.get_i64(2));
  const std::int64_t minutes = TOLVARAN_TRY(row.get_i64(3));
  // Clamped before it is narrowed: a bare cast would turn 4294967296 into 0.
  n.minutes = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(minutes, 0, std::numeric_limits<std::uint32_t>::max()));
  return n;
}

Result<std::pair<std::string, std::optional<std::string>>> public_address(const Statement& row) {
  std::string ip = TOLVARAN_TRY(row.get_text(0));
  return std::pair{std::move(ip), TOLVARAN_TRY(row.get_opt_text(1))};
}

namespace {

// Reads the record of column 0 into a fresh `out`. A text the strict reader takes is UTF-8
// throughout, so it is read from SQLite's own bytes; a refused one goes through the checked
// column reader, whose refusal comes first.
template <class T>
Status record_into(const Statement& row, T& out) {
  // The view points into SQLite's own memory and is good only until the statement moves on, so it
  // is parsed at once. A column that is not text gives no view and goes straight to `get_text`,
  // which reports its type.
  if (const auto bytes = row.text_bytes(0)) {
    if (!json::read_into(*bytes, out)) return {};
    // The refused parse may have filled some fields; they are cleared so that the second parse
    // starts from a fresh record.
    out = T{};
  }
  // Invalid UTF-8 ends here as a column error. Valid text is parsed again only to obtain the json
  // error.
  const std::string text = TOLVARAN_TRY(row.get_text(0));
  if (auto e = json::read_into(text, out)) return std::unexpected(StoreError::json(std::move(*e)));
  return {};
}

template <class T>
Result<T> record_of(const Statement& row) {
  T out{};
  TOLVARAN_TRY(record_into(row, out));
  return out;
}

}  // namespace

Result<MinuteRow> minute_row(const Statement& row) { return record_of<MinuteRow>(row); }

// After a failure `out` may be half filled. `minutes_of` then gives up its whole list, so the
// broken item is not handed on.
Status minute_row_into(const Statement& row, MinuteRow& out) { return record_into(row, out); }

Result<TestRecord> test_record(const Statement& row) { return record_of<TestRecord>(row); }

// Any integer but 0 is true; NULL is an error, not false.
Result<bool> exists(const Statement& row) { return row.get_bool(0); }

// Only a hint for `reserve`: a window with more rows than this still reads in full, with the list
// growing as it goes.
std::size_t minutes_in(std::int64_t from, std::int64_t to) {
  constexpr std::int64_t week = 7 * 1440;
  if (to <= from) return 0;
  // Subtracted as unsigned, since the distance between two far apart signed values can overflow.
  // The test above keeps the result from wrapping.
  const auto span = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  // The added one covers the started minute: from 0 to 121 gives 121 / 60 + 1 = 3, for the rows at
  // 0, 60 and 120. The cap is 10080 rows.
  return static_cast<std::size_t>(std::min<std::uint64_t>(span / 60 + 1, week));
}

// Values out of range stick to the nearer end: -5 gives 0 and 5000000000 gives 4294967295.
std::uint32_t clamp_network_number(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// One unreadable row fails the whole map, so a partial numbering is not returned.
Result<NetworkNumbers> network_numbers(Store& store) {
  Statement st = TOLVARAN_TRY(StoreAccess::prepare(store, "SELECT fingerprint, n FROM network_number"));
  NetworkNumbers out;
  TOLVARAN_TRY(for_each_row(st, [&](const Statement& row) -> Status {
    std::string fingerprint = TOLVARAN_TRY(row.get_text(0));
    out.insert_or_assign(std::move(fingerprint), clamp_network_number(TOLVARAN_TRY(row.get_i64(1))));
    return {};
  }));
  return out;
}

// SQLite adds the table's row to sqlite_sequence at its first insert, so a missing row means that
// no number was issued yet. The highest `n` still stored would not do, because its row may have
// been deleted.
Result<std::optional<std::uint32_t>> last_network_number(Store& store) {
  Statement st =
      TOLVARAN_TRY(StoreAccess::prepare(store, "SELECT seq FROM sqlite_sequence WHERE name = 'network_number'"));
  auto seq = TOLVARAN_TRY(read_one(st, [](const Statement& row) { return row.get_i64(0); }));
  if (!seq) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(clamp_network_number(*seq));
}

// Checks enter with 0 minutes, so they widen a network's first and last sighting without adding to
// its count. Minutes at 60 and 120 with a check at 30 give first 30, last 120 and count 2. Empty
// and NULL networks are left out, and the fingerprint settles the order of networks first seen in
// the same second.
Result<std::vector<KeptNetwork>> network_groups(Store& store) {
  Statement st = TOLVARAN_TRY(StoreAccess::prepare(store,
                                                   "SELECT network, MIN(ts), MAX(ts), SUM(minutes) FROM (\n"
                                                   "SELECT network, ts, 1 AS minutes FROM minute\n"
                                                   "WHERE network IS NOT NULL AND network != ''\n"
                                                   "UNION ALL\n"
                                                   "SELECT network, ts, 0 AS minutes FROM tests\n"
                                                   "WHERE network IS NOT NULL AND network != ''\n"
                                                   ")\n"
                                                   "GROUP BY network ORDER BY MIN(ts), network"));
  return read_rows(st, network_group);
}

// A network still named by either table keeps its number. AUTOINCREMENT does not hand a deleted
// number out again, so a network that returns after its row went gets a new one.
Result<std::int64_t> drop_unused_network_numbers(Store& store) {
  // NOT IN over a list holding NULL is never true, so the NULL networks are left out of both.
  Statement st = TOLVARAN_TRY(StoreAccess::prepare(store,
                                                   "DELETE FROM network_number\n"
                                                   "WHERE fingerprint NOT IN\n"
                                                   "(SELECT network FROM minute WHERE network IS NOT NULL)\n"
                                                   "AND fingerprint NOT IN\n"
                                                   "(SELECT network FROM tests WHERE network IS NOT NULL)"));
  return st.execute();
}

}  // namespace tolvaran::store::rows
