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
  if (!TOLVARAN_TRY(read_one(probe, rows::exists)).value_or(false)) return out;
  out.numbers = TOLVARAN_TRY(rows::network_numbers(*this));
  out.last_issued = TOLVARAN_TRY(rows::last_network_number(*this)).value_or(0);
  for (const auto& [fingerprint, n] : out.numbers) out.last_issued = std::max(out.last_issued, n);
  return out;
}

Result<std::vector<KeptNetwork>> Store::kept_networks() {
  std::vector<KeptNetwork> out = TOLVARAN_TRY(rows::network_groups(*this));
  if (out.empty()) return out;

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

  Statement st = TOLVARAN_TRY(prepare(
      "SELECT row -> '$.network' -> '$.public' ->> '$.ip',\n"
      "row -> '$.network' -> '$.public' ->> '$.country'\n"
      "FROM minute\n"
      "WHERE network = ?1 AND row -> '$.network' -> '$.public' ->> '$.ip' IS NOT NULL\n"
      "ORDER BY ts DESC LIMIT 1"));
  for (KeptNetwork& n : out) {
    if (auto address = TOLVARAN_TRY(read_one(st, rows::public_address, std::string_view(n.fingerprint)))) {
      n.public_ip = std::move(address->first);
      n.country = std::move(address->second);
    }
  }
  return out;
}

namespace {

// A minute's network kind where it is known.
void add_minute_network(std::vector<MinuteNetwork>& out, NetworkMinute m) {
  // A minute whose kind is missing or not a known word is left out, not an error.
  if (!m.kind) return;
  auto kind = wire::network_kind_words.from_word(*m.kind);
  if (!kind) return;
  out.push_back(MinuteNetwork{m.ts, std::move(m.network), *kind});
}

// A key as the text holds it, without escapes (a view into the text itself): only such keys are
// compared with a path's names, as SQLite compares them.
bool plain_key(std::string_view text, std::string_view key) {
  return key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size();
}

// What `row ->> '$.network.kind'` gives for a row text, read straight from it: the kind word, or
// nothing for a kind (or network) that is missing, null or not an object to look in. Empty
// (not sure) when the text holds anything the SQL form might take otherwise: a fault, a key
// given twice or written with escapes on the way, a kind that is not a string.
std::optional<std::optional<std::string>> network_kind_of(std::string_view text) {
  json::Scanner s(text);
  std::optional<std::string> kind;
  bool empty = false;
  if (!s.begin_object(empty)) return std::nullopt;
  bool network_seen = false;
  for (bool more = !empty; more;) {
    std::string_view key;
    if (!s.key(key)) return std::nullopt;
    if (!plain_key(text, key)) return std::nullopt;
    if (key != "network" || s.peek() != '{') {
      if (key == "network") {
        if (network_seen) return std::nullopt;
        network_seen = true;
      }
      if (!s.skip()) return std::nullopt;
    } else {
      if (network_seen) return std::nullopt;
      network_seen = true;
      bool none = false;
      if (!s.begin_object(none)) return std::nullopt;
      bool kind_seen = false;
      for (bool inner = !none; inner;) {
        std::string_view k;
        if (!s.key(k) || !plain_key(text, k)) return std::nullopt;
        if (k == "kind") {
          if (kind_seen) return std::nullopt;
          kind_seen = true;
          std::string word;
          if (s.null()) kind.reset();
          else if (s.string(word)) kind = std::move(word);
          else return std::nullopt;
        } else if (!s.skip()) {
          return std::nullopt;
        }
        if (!s.next_in_object(inner)) return std::nullopt;
      }
    }
    if (!s.next_in_object(more)) return std::nullopt;
  }
  if (!s.at_end()) return std::nullopt;
  return kind;
}

}  // namespace

Result<std::vector<MinuteNetwork>> Store::minute_networks_between(std::int64_t from, std::int64_t to) {
  // Each row's kind is read from its text here, which is several times quicker than SQLite's
  // JSON functions; at the first row that reads otherwise than plainly (or any error), the
  // statement below reads the whole window instead, so what it gives or refuses holds.
  {
    Statement st = TOLVARAN_TRY(prepare(
        "SELECT ts, network, row FROM minute\n"
        "WHERE ts >= ?1 AND ts < ?2 AND network IS NOT NULL AND network != ''\n"
        "ORDER BY ts"));
    if (bind_all(st, from, to)) {
      std::vector<MinuteNetwork> out;
      const Status read = for_each_row(st, [&](const Statement& row) -> Status {
        auto ts = row.get_i64(0);
        auto network = row.get_text(1);
        const auto text = row.text_bytes(2);
        auto kind = text ? network_kind_of(*text) : std::nullopt;
        if (!ts || !network || !kind) return std::unexpected(StoreError::sqlite(0, "not plain"));
        add_minute_network(out, NetworkMinute{*ts, std::move(*network), std::move(*kind)});
        return {};
      });
      if (read) return out;
    }
  }
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT ts, network, row -> '$.network' ->> '$.kind' FROM minute\n"
      "WHERE ts >= ?1 AND ts < ?2 AND network IS NOT NULL AND network != ''\n"
      "ORDER BY ts"));
  TOLVARAN_TRY(bind_all(st, from, to));
  std::vector<MinuteNetwork> out;
  TOLVARAN_TRY(for_each_row(st, [&](const Statement& row) -> Status {
    add_minute_network(out, TOLVARAN_TRY(rows::network_minute(row)));
    return {};
  }));
  return out;
}

Result<std::vector<MinuteRow>> Store::public_minutes_between(std::int64_t from, std::int64_t to) {
  // Every row of the window is read once by the strict reader and kept when its network has a
  // public address. A row it refuses sends the whole window to the statement below, which
  // picks the rows by SQLite's JSON functions and reads only those, so a refused row without
  // an address is no error there, as it never was.
  {
    Statement st = TOLVARAN_TRY(prepare("SELECT row FROM minute WHERE ts >= ?1 AND ts < ?2 ORDER BY ts"));
    if (bind_all(st, from, to)) {
      std::vector<MinuteRow> out;
      out.reserve(rows::minutes_in(from, to));
      const Status read = for_each_row(st, [&](const Statement& row) -> Status {
        // A key written with escapes is not found by a path there: such rare texts go there.
        const auto text = row.text_bytes(0);
        if (!text || text->find('\\') != std::string_view::npos) return std::unexpected(StoreError::sqlite(0, "not plain"));
        MinuteRow& minute = out.emplace_back();
        if (json::read_into(*text, minute)) return std::unexpected(StoreError::sqlite(0, "not plain"));
        if (!minute.network || !minute.network->public_addr) out.pop_back();
        return {};
      });
      if (read) return out;
    }
  }
  Statement st = TOLVARAN_TRY(prepare(
      "SELECT row FROM minute WHERE ts >= ?1 AND ts < ?2\n"
      "AND json_extract(json_extract(row, '$.network'), '$.public') IS NOT NULL\n"
      "ORDER BY ts"));
  return read_rows(st, rows::minute_row, from, to);
}

Result<std::optional<std::string>> Store::newest_network(std::int64_t at) {
  Statement st = TOLVARAN_TRY(prepare_cached("SELECT network FROM minute WHERE ts <= ?1 ORDER BY ts DESC LIMIT 1"));
  auto newest = TOLVARAN_TRY(read_one(st, [](const Statement& row) { return row.get_opt_text(0); }, at));
  if (!newest) return std::optional<std::string>();
  return std::move(*newest);
}

Result<std::vector<WatchedRow>> Store::watched_rows(std::int64_t from, std::int64_t to) {
  // Put together per call: a store that was never migrated has no `watched` column, and then
  // every minute is judged by the watched test.
  std::string sql;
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
  sql += watched_expression;
  sql += "\nORDER BY ts";
  Statement st = TOLVARAN_TRY(prepare_cached(sql));
  return read_rows(st, rows::watched_row, from, to);
}

Result<OutageStats> Store::outage_stats(std::span<const Interval> unwatched, double window, double at) {
  Statement st = TOLVARAN_TRY(prepare_cached(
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

  const ReliabilityWindow window = reliability_window(watched, newest, at);
  const std::vector<Interval> unwatched = unwatched_of(window.times, window.window_s, at);
  const OutageStats stats = TOLVARAN_TRY(outage_stats(unwatched, window.window_s, at));

  ReliabilityFigure figure;
  figure.watched_s = window.window_s;
  for (const Interval& gap : unwatched) figure.watched_s -= gap.end - gap.start;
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
