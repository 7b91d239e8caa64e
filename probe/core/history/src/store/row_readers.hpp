// The row shapes of the history queries: how one result row becomes one record, column by
// column, and the few small statements around network numbers. For the store's own sources
// (and its tests); callers see the records of tolvaran/core/store/rows.hpp through `Store`.
//
// Each mapper reads the current row of a statement whose columns stand in the order named below
// and fails with the column-type error of the first column that does not fit; hand it to
// `read_one` or `read_rows`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <vector>

#include "store_internal.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/store/rows.hpp"

namespace tolvaran::store::rows {

// id, ts: integer; ended_ts: optional integer; kind, severity, leg, detail: optional text, a
// NULL giving the empty text.
Result<Event> event(const Statement& row);
// id: integer; line: text.
Result<QueuedLine> queued_line(const Statement& row);
// ts: integer; network: text; kind: optional text.
Result<NetworkMinute> network_minute(const Statement& row);
// ts: integer; network: optional text.
Result<WatchedRow> watched_row(const Statement& row);
// ts: integer; internet median: optional float.
Result<RoundTrip> round_trip(const Statement& row);
// ts: integer; ended_ts: optional integer; kind: text.
Result<OutageRow> outage_row(const Statement& row);
// fingerprint: text; first ts, last ts, minute count: integers. The count below 0 reads as 0;
// `number` is 0 and the public address absent until the caller fills them.
Result<KeptNetwork> network_group(const Statement& row);
// ip: text; country: optional text.
Result<std::pair<std::string, std::optional<std::string>>> public_address(const Statement& row);
// row: text, parsed by the minute row's strict reader (a refusal is the json kind).
Result<MinuteRow> minute_row(const Statement& row);
// The same into a fresh row in place: a list's new last item, read without moving it.
Status minute_row_into(const Statement& row, MinuteRow& out);
// row: text, parsed by the test record's strict reader (a refusal is the json kind).
Result<TestRecord> test_record(const Statement& row);
// One integer as a boolean: an existence probe.
Result<bool> exists(const Statement& row);

// How many minutes a window [from, to) holds, at most a week's: room to reserve for its rows.
std::size_t minutes_in(std::int64_t from, std::int64_t to);

// A stored number held to 0 … 4294967295.
std::uint32_t clamp_network_number(std::int64_t n);

// Every stored network number by fingerprint, clamped; a fingerprint met twice keeps the later.
Result<NetworkNumbers> network_numbers(Store& store);

// The last network number ever issued (clamped), or empty when none was: the table's
// AUTOINCREMENT sequence, which remembers numbers whose rows are gone.
Result<std::optional<std::uint32_t>> last_network_number(Store& store);

// Every network in history with its first and last sighting over minutes and checks and its
// minute count, by first sighting and then fingerprint; numbers and public addresses not yet
// filled. Both the migration's numbering and the list of kept networks read this one statement.
Result<std::vector<KeptNetwork>> network_groups(Store& store);

// Deletes the network numbers whose fingerprint no `minute` or `tests` row names any longer
// (NULL networks ignored); gives how many went. Pruning runs it after dropping old rows.
Result<std::int64_t> drop_unused_network_numbers(Store& store);

}  // namespace tolvaran::store::rows
