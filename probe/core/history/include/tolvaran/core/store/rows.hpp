// What the history queries give back, row by row, and the computations that run on the collected
// rows: the outage statistics of a window and the two steps that choose the minutes the
// reliability window counts.
//
// The store's readers fill these records from their result rows (a column of the wrong type, a
// NULL where none may stand or text that is not UTF-8 fails the whole query); everything here
// past the records is pure and has no failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/model/event_words.hpp"

namespace tolvaran::store {

// One row of the `events` table. The four texts read a NULL column as empty text; a kind or a
// severity outside the journal's words is kept as it is.
struct Event {
  std::int64_t id = 0;
  std::int64_t ts = 0;                     // start, Unix seconds
  std::optional<std::int64_t> ended_ts;    // absent while the event is open
  OpenEventKind kind;
  OpenSeverity severity;
  OpenEventLeg leg;
  std::string detail;
  friend bool operator==(const Event&, const Event&) = default;
};

// One network seen in the history: its first and last sighting over minutes and checks, how many
// minutes it has, its number and the newest public address of its minutes.
struct KeptNetwork {
  std::string fingerprint;
  std::int64_t first_ts = 0;
  std::int64_t last_ts = 0;
  std::uint32_t minutes = 0;
  std::uint32_t number = 0;
  std::optional<std::string> public_ip;
  std::optional<std::string> country;
  friend bool operator==(const KeptNetwork&, const KeptNetwork&) = default;
};

// One minute with its network, as the window's network list reads it.
struct NetworkMinute {
  std::int64_t ts = 0;
  std::string network;              // the fingerprint
  std::optional<std::string> kind;  // the row document's network kind word, unchecked
  friend bool operator==(const NetworkMinute&, const NetworkMinute&) = default;
};

// One minute with its network and the network's kind, as the window's network list gives it.
struct MinuteNetwork {
  std::int64_t ts = 0;
  std::string network;  // the fingerprint, never empty
  wire::NetworkKind kind = wire::NetworkKind::private_;
  friend bool operator==(const MinuteNetwork&, const MinuteNetwork&) = default;
};

// One watched minute: its time and its network (none when the minute had no network).
struct WatchedRow {
  std::int64_t ts = 0;
  std::optional<std::string> network;
  friend bool operator==(const WatchedRow&, const WatchedRow&) = default;
};

// One minute's internet median round trip, in milliseconds.
struct RoundTrip {
  std::int64_t ts = 0;
  std::optional<double> internet_p50;
  friend bool operator==(const RoundTrip&, const RoundTrip&) = default;
};

// One outage or disruption as the outage statistics read it.
struct OutageRow {
  std::int64_t ts = 0;
  std::optional<std::int64_t> ended_ts;  // absent while open
  OpenEventKind kind;
  friend bool operator==(const OutageRow&, const OutageRow&) = default;
};

// Network numbers by fingerprint, each held to 0 … 4294967295.
using NetworkNumbers = std::map<std::string, std::uint32_t>;

// The stored numbers and the number issued last: a network without a number gets the one after
// it. Numbers are never reused, so the last issued may belong to a network that is gone.
struct NetworkNumbering {
  NetworkNumbers numbers;
  std::uint32_t last_issued = 0;
  friend bool operator==(const NetworkNumbering&, const NetworkNumbering&) = default;
};

// A stretch of time, Unix seconds. As an excluded interval, a NaN bound means no bound on that
// side.
struct Interval {
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// How much of a window went to outages and disruptions.
struct OutageStats {
  double outage_share = 0.0;      // seconds in outages over the counted seconds
  std::uint64_t disruptions = 0;  // disruptions charged with some time
  double disruption_share = 0.0;  // seconds in disruptions over the counted seconds
  std::uint64_t outages = 0;      // outages charged with some time
  friend bool operator==(const OutageStats&, const OutageStats&) = default;
};

// The reliability figure of the current network: its outages and disruptions charged against the
// time it was really watched, over its last day of watched minutes.
struct ReliabilityFigure {
  std::optional<double> score;  // 0 to 100, one decimal; none under an hour of watched time
  double watched_s = 0.0;       // watched seconds of the window
  double window_s = 86400.0;    // the watched time the figure aims at: always a day
  double outage_share = 0.0;
  std::uint64_t disruptions = 0;
  double disruption_share = 0.0;
  std::uint64_t outages = 0;
  friend bool operator==(const ReliabilityFigure&, const ReliabilityFigure&) = default;
};

// The watched time the reliability figure aims at, and the most it looks back.
inline constexpr double reliability_day_s = 86400.0;
inline constexpr double reliability_week_s = 604800.0;
// How many watched minutes make a day of watching.
inline constexpr std::size_t reliability_day_minutes = 1440;

// The minutes the reliability figure counts, rising, and the length of its window in seconds.
struct ReliabilityWindow {
  std::vector<std::int64_t> times;
  double window_s = reliability_week_s;
  friend bool operator==(const ReliabilityWindow&, const ReliabilityWindow&) = default;
};

// `t` less 60 seconds, held at the low end of the signed 64-bit range.
std::int64_t minute_before(std::int64_t t);

// Charges each row of kind outage or disruption with its time inside the window that
// ends at `now` and lasts `window` seconds, less its overlap with the excluded intervals; a row
// that ended before the window's start (in whole seconds) or is left with no time counts for
// nothing. The shares divide by the window less the excluded intervals, and are both 0 when
// nothing of the window is left.
OutageStats outage_stats_of(std::span<const OutageRow> rows, std::span<const Interval> excluded, double window,
                            double now);

// The times of the watched rows at or before `now` whose network is the wanted one (two absent
// networks are equal, an absent and a present one are not, two texts are compared byte for
// byte), in the rows' order.
std::vector<std::int64_t> reliability_select(std::span<const WatchedRow> rows,
                                             const std::optional<std::string>& wanted, double now);

// The times at or after `threshold`, in order; the list's storage is reused.
std::vector<std::int64_t> reliability_cut(std::vector<std::int64_t> times, std::int64_t threshold);

// The minutes of the newest network that count at `at`, and the window they span: back to the
// 1440th newest of them (a day of watching), never less than a day nor more than a week; a week
// with fewer. Only the minutes from the window's start (in whole seconds) less 60 are kept.
ReliabilityWindow reliability_window(std::span<const WatchedRow> rows, const std::optional<std::string>& newest,
                                     double at);

// The stretches of the window of `window` seconds ending at `at` that no minute covers. Each
// minute time (rising) covers the 60 seconds from it; a gap of up to 120 seconds between covered
// stretches still counts as watched, a longer one (also at the window's start or end) does not.
std::vector<Interval> unwatched_of(std::span<const std::int64_t> times, double window, double at);

}  // namespace tolvaran::store
