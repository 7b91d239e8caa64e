// The history queries that look at networks rather than single records, and the reliability
// figure of the current network.
#include <algorithm>
#include <limits>

#include "row_readers.hpp"
#include "store_internal.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::store {

Result<NetworkNumbering> Store::network_numbers() {
  NetworkNumbering out;
  Statement probe = TOLVARAN_TRY(prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master\n"
      "WHERE type = 'table' AND name = 'network_number')"));
  // A store that was never migrated lacks the table, and preparing a query on it would fail. The
  // empty numbering is returned instead of an error.
  if (!TOLVARAN_TRY(read_one(probe, rows::exists)).value_or(false)) return out;
  out.numbers = TOLVARAN_TRY(rows::network_numbers(*this));
  out.last_issued = TOLVARAN_TRY(rows::last_network_number(*this)).value_or(0);
  // Takes the larger of the last number issued and the highest in use, so that a preview number
  // counted up from it does not meet one already taken.
  for (const auto& [fingerprint, n] : out.numbers) out.last_issued = std::max(out.last_issued, n);
  return out;
}

Result<std::vector<KeptNetwork>> Store::kept_networks() {
  std::vector<KeptNetwork> out = TOLVARAN_TRY(rows::network_groups(*this));
  if (out.empty()) return out;

  // A private copy: the previews below count up in it and nothing is written to the store. With
  // last_issued at 5, two unnumbered networks get 6 and 7, in the order of the groups.
  NetworkNumbering numbering = TOLVARAN_TRY(network_numbers());
  for (KeptNetwork& n : out) {
    if (auto it = numbering.numbers.find(n.fingerprint); it != numbering.numbers.end()) {
      n.number = it->second;
    } else {
      // A preview: the writers give the lasting number when they store this network's row.
      if (numbering.last_issued < std::numeric_limits<std::uint32_t>::max()) ++numbering.last_issued;
      n.number = numbering.last_issued;
    }
  }

  // Finds each network's newest minute that holds a public address. ->> turns a JSON null into SQL
  // NULL, so minutes with a null address are passed over for an older one. One statement serves
  // every network, bound anew each time.
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT row -> '$.network' -> '$.public' ->> '$.ip',\n"
      "row -> '$.network' -> '$.public' ->> '$.country'\n"
      "FROM minute\n"
      "WHERE network = ?1 AND row -> '$.network' -> '$.public' ->> '$.ip' IS NOT NULL\n"
      "ORDER BY ts DESC LIMIT 1"));
  for (KeptNetwork& n : out) {
    // A network with no such minute keeps its address and country as network_groups gave them.
    if (auto address = TOLVARAN_TRY(read_one(st, rows::public_address, std::string_view(n.fingerprint)))) {
      n.public_ip = std::move(address->first);
      n.country = std::move(address->second);
    }
  }
  return out;
}

Result<std::vector<MinuteNetwork>> Store::minute_networks_between(std::int64_t from, std::int64_t to) {
  // `from` is included and `to` is not, so adjoining ranges share no minute.
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT ts, network, row -> '$.network' ->> '$.kind' FROM minute\n"
      "WHERE ts >= ?1 AND ts < ?2 AND network IS NOT NULL AND network != ''\n"
      "ORDER BY ts"));
  TOLVARAN_TRY(bind_all(st, from, to));
  std::vector<MinuteNetwork> out;
  TOLVARAN_TRY(for_each_row(st, [&](const Statement& row) -> Status {
    NetworkMinute m = TOLVARAN_TRY(rows::network_minute(row));
    // A minute whose kind is missing or not a known word is left out, not an error.
    if (!m.kind) return {};
    auto kind = wire::network_kind_words.from_word(*m.kind);
    if (!kind) return {};
    out.push_back(MinuteNetwork{m.ts, std::move(m.network), *kind});
    return {};
  }));
  return out;
}

Result<std::vector<MinuteRow>> Store::public_minutes_between(std::int64_t from, std::int64_t to) {
  // The inner json_extract gives the network object as text, which the outer one parses again. A
  // JSON null comes out as SQL NULL, so "public": null is left out just like a missing key.
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT row FROM minute WHERE ts >= ?1 AND ts < ?2\n"
      "AND json_extract(json_extract(row, '$.network'), '$.public') IS NOT NULL\n"
      "ORDER BY ts"));
  return read_rows(st, rows::minute_row, from, to);
}

Result<std::optional<std::string>> Store::newest_network(std::int64_t at) {
  Statement st = TOLVARAN_TRY(prepare("SELECT network FROM minute WHERE ts <= ?1 ORDER BY ts DESC LIMIT 1"));
  auto newest = TOLVARAN_TRY(read_one(st, [](const Statement& row) { return row.get_opt_text(0); }, at));
  // There are two layers: no minute at all, and a minute whose network is NULL. Both end up as an
  // empty optional for the caller.
  if (!newest) return std::optional<std::string>();
  return std::move(*newest);
}

Result<std::vector<WatchedRow>> Store::watched_rows(std::int64_t from, std::int64_t to) {
  // Put together per call: a store that was never migrated has no `watched` column, and then
  // every minute is judged by the watched test.
  std::string sql;
  // Rows with `watched` already filled are picked by its value, and those still NULL are judged by
  // the expression. The two halves cannot overlap, so UNION ALL gives no row twice. Both bounds
  // are included here.
  if (TOLVARAN_TRY(has_watched_column())) {
    sql = "SELECT ts, network FROM minute\n"
          "WHERE watched = 1 AND ts >= ?1 AND ts <= ?2\n"
          "UNION ALL\n"
          "SELECT ts, network FROM minute\n"
          "WHERE watched IS NULL AND ts >= ?1 AND ts <= ?2 AND ";
  } else {
    sql = "SELECT ts, network FROM minute WHERE ts >= ?1 AND ts <= ?2\n"
          "AND ";
  }
  // Must follow the open "AND " directly: in the union it then restricts the second SELECT alone,
  // while the ORDER BY after it sorts the whole result.
  sql += watched_expression;
  sql += "\nORDER BY ts";
  Statement st = TOLVARAN_TRY(prepare(sql));
  return read_rows(st, rows::watched_row, from, to);
}

Result<OutageStats> Store::outage_stats(std::span<const Interval> unwatched, double window, double at) {
  // An event without an end is still running and is kept however long ago it began. One that ended
  // before the window opened is dropped here; cutting the rest to the window is left to
  // outage_stats_of, which gets `window` and `at`.
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT ts, ended_ts, kind FROM events\n"
      "WHERE kind IN ('outage', 'disruption') AND (ended_ts IS NULL OR ended_ts >= ?1)"));
  const std::vector<OutageRow> charged = TOLVARAN_TRY(read_rows(st, rows::outage_row, whole_seconds(at - window)));
  return outage_stats_of(charged, unwatched, window, at);
}

Result<ReliabilityFigure> Store::reliability(double at) {
  const std::int64_t at_whole = whole_seconds(at);
  const std::optional<std::string> newest = TOLVARAN_TRY(newest_network(at_whole));
  const std::vector<WatchedRow> watched =
      TOLVARAN_TRY(watched_rows(minute_before(whole_seconds(at - reliability_week_s)), at_whole));

  // The order matters: the watched minutes settle the window, the window and its times give the
  // unwatched gaps, and only with both can the outages be charged.
  const ReliabilityWindow window = reliability_window(watched, newest, at);
  const std::vector<Interval> unwatched = unwatched_of(window.times, window.window_s, at);
  const OutageStats stats = TOLVARAN_TRY(outage_stats(unwatched, window.window_s, at));

  ReliabilityFigure figure;
  figure.watched_s = window.window_s;
  // Watched time is the window less its gaps: 86400 s with gaps of 600 s and 1200 s leaves 84600
  // s.
  for (const Interval& gap : unwatched) figure.watched_s -= gap.end - gap.start;
  // Clamped while still unsigned, since a count above the signed maximum would turn negative in
  // the cast.
  figure.score = score::reliability(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                        stats.disruptions, std::numeric_limits<std::int64_t>::max())),
                                    figure.watched_s, stats.outage_share, stats.disruption_share);
  figure.window_s = reliability_day_s;
  figure.outage_share = stats.outage_share;
  figure.disruptions = stats.disruptions;
  figure.disruption_share = stats.disruption_share;
  figure.outages = stats.outages;
  return figure;
}

}  // namespace tolvaran::store
