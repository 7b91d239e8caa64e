// The read side of the measured history: minutes, checks and journal events by time window.
#include <cmath>
#include <limits>

#include "row_readers.hpp"
#include "store_internal.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::store {

namespace {

constexpr std::string_view event_columns = "SELECT id, ts, ended_ts, kind, severity, leg, detail FROM events";

// A column holding the band of a check: an integer that fits 32 bits unsigned; anything else
// (NULL, another integer, a real number, text, a blob) gives no band.
std::optional<std::uint32_t> band_of(const Statement& row, int column) {
  auto value = row.get_opt_i64(column);
  if (!value || !*value || **value < 0 || **value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(**value);
}

Result<score::SpeedCheck> speed_check(const Statement& row) {
  score::SpeedCheck check;
  check.at = static_cast<double>(TOLVARAN_TRY(row.get_i64(0)));
  check.down_mbps = TOLVARAN_TRY(row.get_f64(1));
  check.up_mbps = TOLVARAN_TRY(row.get_opt_f64(2));
  check.band_mhz = band_of(row, 3);
  return check;
}

}  // namespace

// ---- minutes ----

Result<std::optional<MinuteRow>> Store::last_minute() {
  Statement st = TOLVARAN_TRY(prepare("SELECT row FROM minute ORDER BY ts DESC LIMIT 1"));
  return read_one(st, rows::minute_row);
}

namespace {

// The minutes of a window read in time order into a list with room for a minute a minute (a
// week at most ahead of time): a row is large, and growing the list moves every row read so far.
Result<std::vector<MinuteRow>> minutes_of(Statement& st, std::size_t room) {
  std::vector<MinuteRow> out;
  out.reserve(room);
  TOLVARAN_TRY(for_each_row(st, [&](const Statement& row) -> Status {
    return rows::minute_row_into(row, out.emplace_back());
  }));
  return out;
}

}  // namespace

Result<std::vector<MinuteRow>> Store::minutes_since(std::int64_t from) {
  // The newest minute bounds the window.
  Statement newest = TOLVARAN_TRY(prepare("SELECT MAX(ts) FROM minute"));
  const auto last = TOLVARAN_TRY(read_one(newest, [](const Statement& row) { return row.get_opt_i64(0); }));
  const std::size_t room =
      last && *last && **last < std::numeric_limits<std::int64_t>::max() ? rows::minutes_in(from, **last + 1) : 0;
  Statement st = TOLVARAN_TRY(prepare("SELECT row FROM minute WHERE ts >= ?1 ORDER BY ts"));
  TOLVARAN_TRY(bind_all(st, from));
  return minutes_of(st, room);
}

Result<std::vector<MinuteRow>> Store::minutes_between(std::int64_t from, std::int64_t to) {
  Statement st = TOLVARAN_TRY(prepare("SELECT row FROM minute WHERE ts >= ?1 AND ts < ?2 ORDER BY ts"));
  TOLVARAN_TRY(bind_all(st, from, to));
  return minutes_of(st, rows::minutes_in(from, to));
}

Result<std::vector<RoundTrip>> Store::round_trips_since(std::int64_t from) {
  Statement st = TOLVARAN_TRY(prepare_cached("SELECT ts, internet_p50 FROM minute WHERE ts >= ?1 ORDER BY ts"));
  return read_rows(st, rows::round_trip, from);
}

// ---- checks ----

Result<std::vector<TestRecord>> Store::tests_between(std::int64_t from, std::int64_t to) {
  Statement st = TOLVARAN_TRY(prepare("SELECT row FROM tests WHERE ts >= ?1 AND ts < ?2 ORDER BY ts"));
  return read_rows(st, rows::test_record, from, to);
}

Result<std::vector<TestRecord>> Store::tests_on(std::string_view network, std::optional<std::string_view> tunnel,
                                                const wire::OpenTestKind& kind, std::int64_t limit) {
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT row FROM tests WHERE kind = ?1 AND network = ?2 AND ok = 1\n"
      "AND json_extract(row, '$.vpn') IS ?4\n"
      "ORDER BY ts DESC LIMIT ?3"));
  return read_rows(st, rows::test_record, kind.word(), network, limit, tunnel);
}

Result<std::vector<score::SpeedCheck>> Store::speed_history(std::string_view network,
                                                            std::optional<std::string_view> tunnel, double now) {
  if (network.empty()) return std::vector<score::SpeedCheck>();
  const std::int64_t start = whole_seconds(now - 2592000.0);  // 30 days
  const std::int64_t end = whole_seconds(now);
  const std::int64_t band_cut = whole_seconds(std::floor(now - 10800.0));  // 3 hours
  // A cached statement: the daemon's two-second pass reads the speed-check history.
  Statement st = TOLVARAN_TRY(prepare_cached(
      "SELECT ts, down_mbps, up_mbps,\n"
      "CASE WHEN ts >= ?5 THEN json_extract(row, '$.band_mhz') END\n"
      "FROM tests\n"
      "WHERE kind = 'content' AND network = ?1 AND ok = 1\n"
      "AND json_extract(row, '$.vpn') IS ?2\n"
      "AND ts >= ?3 AND ts <= ?4 AND down_mbps IS NOT NULL\n"
      "ORDER BY ts DESC"));
  return read_rows(st, speed_check, network, tunnel, start, end, band_cut);
}

// ---- events ----

Result<std::optional<Event>> Store::event(std::int64_t id) {
  Statement st = TOLVARAN_TRY(prepare(std::string(event_columns) + " WHERE id = ?1"));
  return read_one(st, rows::event, id);
}

Result<std::vector<Event>> Store::events(std::int64_t limit, double span, double now) {
  // A cached statement: the daemon's two-second pass asks for the events of its status rows.
  Statement st = TOLVARAN_TRY(prepare_cached(
      "SELECT id, ts, ended_ts, kind, severity, leg, detail FROM events\n"
      "WHERE ts >= ?1 OR ended_ts IS NULL OR ended_ts >= ?1\n"
      "ORDER BY ts DESC LIMIT ?2"));
  return read_rows(st, rows::event, whole_seconds(now - span), limit);
}

Result<std::vector<Event>> Store::events_between(std::int64_t from, std::int64_t to, std::int64_t limit) {
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT id, ts, ended_ts, kind, severity, leg, detail FROM (\n"
      "SELECT id, ts, ended_ts, kind, severity, leg, detail FROM events\n"
      "WHERE ts < ?2 AND (ended_ts IS NULL OR ended_ts >= ?1)\n"
      "ORDER BY ts DESC, id DESC LIMIT ?3\n"
      ") ORDER BY ts, id"));
  return read_rows(st, rows::event, from, to, limit);
}

Result<std::optional<double>> Store::last_event_ts(EventKind kind, double at) {
  Statement st = TOLVARAN_TRY(prepare_cached("SELECT MAX(ts) FROM events WHERE kind = ?1 AND ts <= ?2"));
  auto newest = TOLVARAN_TRY(read_one(st, [](const Statement& row) { return row.get_opt_i64(0); }, word(kind),
                                      whole_seconds(at)));
  if (!newest || !*newest) return std::optional<double>();
  return std::optional<double>(static_cast<double>(**newest));
}

}  // namespace tolvaran::store
