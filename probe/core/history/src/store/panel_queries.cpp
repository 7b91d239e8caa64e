// The two history queries only the panel asks: the recent journal lines with the newest Wi-Fi
// band change, on every view it draws, and the history's size for its about view.
#include <algorithm>

#include "row_readers.hpp"
#include "store_internal.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::store {

namespace {

// The recent window's events, then at most one row more: the newest event of the chosen kind,
// with the count in the eighth column (NULL on the window's rows).
constexpr std::string_view recent_and_newest_sql =
    "\n"
    "    SELECT * FROM (\n"
    "      SELECT id, ts, ended_ts, kind, severity, leg, detail, NULL FROM events\n"
    "      WHERE ts >= ?1 AND ts <= ?6\n"
    "      ORDER BY ts DESC, id DESC LIMIT ?2\n"
    "    )\n"
    "    UNION ALL\n"
    "    SELECT id, newest_ts, ended_ts, kind, severity, leg, detail,\n"
    "      (SELECT count(*) FROM events WHERE ts >= newest_ts AND ts <= ?6 AND kind = ?5)\n"
    "    FROM (\n"
    "      SELECT id, ts AS newest_ts, ended_ts, kind, severity, leg, detail FROM events\n"
    "      WHERE ts >= ?4 AND ts <= ?6 AND kind = ?3\n"
    "      ORDER BY ts DESC, id DESC LIMIT 1\n"
    "    )";

}  // namespace

Result<RecentEvents> Store::recent_events_and_newest(double until, std::int64_t since, std::int64_t limit,
                                                     EventKind newest_kind, std::int64_t newest_since,
                                                     EventKind counted_kind) {
  Statement st = TOLVARAN_TRY(prepare_cached(recent_and_newest_sql));
  TOLVARAN_TRY(bind_all(st, since, limit, word(newest_kind), newest_since, word(counted_kind), whole_seconds(until)));
  RecentEvents out;
  TOLVARAN_TRY(for_each_row(st, [&](const Statement& row) -> Status {
    Event event = TOLVARAN_TRY(rows::event(row));
    const std::optional<std::int64_t> count = TOLVARAN_TRY(row.get_opt_i64(7));
    if (count) {
      out.newest.emplace(std::move(event), *count);
    } else {
      out.events.push_back(std::move(event));
    }
    return {};
  }));
  // A compound select promises no order of its rows, so the window's order is set here.
  std::ranges::stable_sort(out.events, [](const Event& a, const Event& b) {
    return a.ts != b.ts ? a.ts > b.ts : a.id > b.id;
  });
  return out;
}

Result<StoreFootprint> Store::footprint(std::int64_t since) {
  StoreFootprint out;
  {
    Statement st = TOLVARAN_TRY(prepare_cached("SELECT MIN(ts) FROM minute"));
    auto first = TOLVARAN_TRY(read_one(st, [](const Statement& row) { return row.get_opt_i64(0); }));
    if (first) out.first_minute = *first;
  }
  Statement st =
      TOLVARAN_TRY(prepare_cached("SELECT COUNT(*), SUM(bytes) FROM tests WHERE kind = 'content' AND ts >= ?1"));
  struct Sums {
    std::int64_t count = 0;
    std::optional<std::int64_t> bytes;
  };
  auto sums = TOLVARAN_TRY(read_one(
      st,
      [](const Statement& row) -> Result<Sums> {
        return Sums{TOLVARAN_TRY(row.get_i64(0)), TOLVARAN_TRY(row.get_opt_i64(1))};
      },
      since));
  if (sums) {
    if (sums->count > 0) {
      out.checks = static_cast<std::uint32_t>(std::min<std::int64_t>(sums->count, 4294967295));
    }
    if (sums->bytes && *sums->bytes > 0) out.check_bytes = static_cast<std::uint64_t>(*sums->bytes);
  }
  return out;
}

}  // namespace tolvaran::store
