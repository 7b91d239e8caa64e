// The figures published about delay, loss and quality.
//
// From the statistics of a probe series and the paired probe's per-minute tallies: the lag
// figure (how slow the connection feels), its parts and band, local loss (between this computer
// and its router), the far leg when the paired probe gave nothing, and pressure (queueing delay).
// From those and the history: the quality index, 0 to 100, folded from three part scores
// (responsiveness, speed, reliability) of which the weakest nearly decides it, their bands, and
// the caption of what reliability was charged against.
//
// Everything here is a pure function; a figure that cannot be given is empty. The daemon, the
// minute builder, the reports and the panel all call these, so the arithmetic is fixed to the
// operation: do not reorder or "simplify" it. The only state is the built-in caption table,
// parsed once per process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/load.hpp"
#include "tolvaran/model/series.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::score {

// ---- records ----

// Tallies of the paired router-and-anchor probe over one minute. All three always written and
// required.
struct PairCounts {
  std::uint64_t count = 0;        // rounds sent
  std::uint64_t router_lost = 0;  // of them, router echo lost
  std::uint64_t anchor_lost = 0;  // of them, anchor echo lost

  // From the answered pairs (anchor less router times) and the pairs whose router reply was lost
  // (the anchor's own outcome): none when both lists are empty. A sample without a reply is a
  // pair whose anchor did not answer.
  static std::optional<PairCounts> of(std::span<const Sample> answered, std::span<const Sample> router_lost);

  static constexpr auto json_fields() {
    return json::fields<PairCounts>("struct PairCounts", json::field("count", &PairCounts::count),
                                    json::field("router_lost", &PairCounts::router_lost),
                                    json::field("anchor_lost", &PairCounts::anchor_lost));
  }
  static json::Result<PairCounts> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const PairCounts&, const PairCounts&) = default;
};

// What local loss needs of one stored minute.
struct LossMinute {
  std::int64_t ts = 0;                 // the minute's time, Unix seconds
  std::optional<std::string> network;  // fingerprint of the network it was measured on
  std::optional<PairCounts> pairs;     // the minute's paired-probe tallies

  friend bool operator==(const LossMinute&, const LossMinute&) = default;
};

// The lag figure and the three terms it is made of, for display (each term 1 decimal).
struct LagParts {
  double lag_ms = 0.0;          // as lag_ms gives it
  double base_ms = 0.0;         // lag less the two other parts: the 75th-percentile part
  double jitter_ms = 0.0;       // the jitter of the statistics (0 when absent), as it was
  double jitter_part_ms = 0.0;  // 1.5 × jitter
  double loss = 0.0;            // the loss fraction of the statistics (0 when absent), as it was
  double loss_part_ms = 0.0;    // the loss term

  friend bool operator==(const LagParts&, const LagParts&) = default;
};

// The lag figure at the median, the 75th and the 95th percentile, never decreasing; ms, 1
// decimal. JSON: {"best":…,"typical":…,"worst":…}, null when absent.
struct LagBand {
  std::optional<double> best;
  std::optional<double> typical;
  std::optional<double> worst;

  static constexpr auto json_fields() {
    return json::fields<LagBand>("struct LagBand", json::null_if_none("best", &LagBand::best),
                                 json::null_if_none("typical", &LagBand::typical),
                                 json::null_if_none("worst", &LagBand::worst));
  }
  std::string to_json() const;
  static json::Result<LagBand> from_json(const json::Value& v);
  friend bool operator==(const LagBand&, const LagBand&) = default;
};

enum class LossBand : std::uint8_t { ok, warn, bad };
inline constexpr json::Words<LossBand, 3> loss_band_words{{"ok", "warn", "bad"}};
constexpr const auto& json_words(LossBand) { return loss_band_words; }

// Packet loss between this computer and its router over the last 11 minutes on one network.
// JSON: {"loss":…,"band":…,"minutes":…,"router":…,"anchor":…}, every key required.
struct LocalLoss {
  double loss = 0.0;          // the smaller of router and anchor, 4 decimals
  LossBand band = LossBand::ok;
  std::uint64_t minutes = 0;  // minutes that counted
  double router = 0.0;        // share of router echoes lost, 4 decimals
  double anchor = 0.0;        // share of anchor echoes lost, 4 decimals

  static constexpr auto json_fields() {
    return json::fields<LocalLoss>("struct LocalLoss", json::field("loss", &LocalLoss::loss),
                                   json::field("band", &LocalLoss::band), json::field("minutes", &LocalLoss::minutes),
                                   json::field("router", &LocalLoss::router), json::field("anchor", &LocalLoss::anchor));
  }
  std::string to_json() const;
  static json::Result<LocalLoss> from_json(const json::Value& v);
  friend bool operator==(const LocalLoss&, const LocalLoss&) = default;
};

// How much of the line this computer's own traffic takes.
enum class OwnLevel : std::uint8_t { quiet, busy, most };
inline constexpr json::Words<OwnLevel, 3> own_level_words{{"quiet", "busy", "most"}};
constexpr const auto& json_words(OwnLevel) { return own_level_words; }

enum class PressureState : std::uint8_t { clear, busy, congested };
inline constexpr json::Words<PressureState, 3> pressure_state_words{{"clear", "busy", "congested"}};
constexpr const auto& json_words(PressureState) { return pressure_state_words; }

// Where the queueing delay came from: the system's socket statistics, or loaded less idle
// round trip of the probes.
enum class PressureSource : std::uint8_t { sockets, probes };
inline constexpr json::Words<PressureSource, 2> pressure_source_words{{"sockets", "probes"}};
constexpr const auto& json_words(PressureSource) { return pressure_source_words; }

// How much queueing delay the line adds. The three are present together or absent together.
// JSON: {"state":…,"queue_ms":…,"source":…}, null when absent.
struct Pressure {
  std::optional<PressureState> state;
  std::optional<double> queue_ms;  // ms, 1 decimal
  std::optional<PressureSource> source;

  static constexpr auto json_fields() {
    return json::fields<Pressure>("struct Pressure", json::null_if_none("state", &Pressure::state),
                                  json::null_if_none("queue_ms", &Pressure::queue_ms),
                                  json::null_if_none("source", &Pressure::source));
  }
  std::string to_json() const;
  static json::Result<Pressure> from_json(const json::Value& v);
  friend bool operator==(const Pressure&, const Pressure&) = default;
};

// ---- lag, loss and pressure ----

// lag = p75 + 1.5 × jitter + loss × 5 × max(3 × p75, 200), ms, 1 decimal: each lost fraction
// costs five times the larger of three round trips and 200 ms. Empty for a count of 0; 1500.0
// when every sample was lost; empty when some replied but there is no p75. A negative p75 (a
// difference leg) enters the sum as it is but counts as 0 inside the loss term.
std::optional<double> lag_ms(const Stats& s);

// The lag figure with its parts; empty without a p75.
std::optional<LagParts> lag_parts(const Stats& s);

// The lag figure with p75 replaced by p50, p75 and p95 in turn, each at least the one before.
LagBand lag_band(const Stats& s);

// Local loss from the minutes of the last 11 minutes (0 ≤ now − ts < 660) on `network` (both
// absent, or equal byte for byte) that have paired rounds and are not outages (some router echo
// answered). Empty unless at least 8 minutes count. An anchor tally above its rounds counts as
// the rounds.
std::optional<LocalLoss> local_loss(std::span<const LossMinute> minutes, std::optional<std::string_view> network,
                                    double now);

// Statistics of one leg of the paired probe (anchor less router per round): only the count below
// `minimum` samples, count and loss below `minimum` replies or with a median under −1 ms; the
// round-trip figures floored at 0 and the percentiles and max kept non-decreasing.
Stats paired_leg(std::span<const Sample> samples, std::uint64_t minimum);

// The median of the paired differences, floored at 0, ms, 2 decimals; empty with fewer than
// `minimum` values (or none) and when the median lies below −1 ms.
std::optional<double> paired_point_ms(std::span<const double> values, std::size_t minimum);

// The far leg as total less local, field by field, each difference floored at 0. A figure is
// given only when both legs have it and (for the percentiles, max and last) the local one does
// not exceed the total by more than 1 ms; p50, p75, p95 and max never decrease. Loss (unrounded)
// only while the local leg is not wholly lost.
Stats wan_from(const Stats& total, const Stats& local);

// Queueing delay from the socket statistics when given (and not negative), else loaded less idle
// round trip when the loaded one is not smaller; "clear" below 10 ms, "busy" below 30, else
// "congested", judged before rounding.
Pressure pressure(std::optional<double> sockets, std::optional<double> loaded, std::optional<double> idle);

// ---- drain after load ----

// How long after the load ended (the last loaded sample) latency came back to at most 1.25 × the
// idle median, from one list in time order. Settled: whole ms to the first such reply, rounded up,
// after at least one higher reply. Unresolved: the first reply was already back. Open: no reply
// came back; whole ms (rounded down) from the first sample after the load to the last reply. No
// reading beyond 30 s after the load, without an idle median above 0, or without samples after
// the load. `source` is left empty.
load::Drain drain_after_load(std::span<const Sample> samples, std::optional<double> idle_p50);

// ---- the quality index and its bands ----

// The part scores folded into the index: 0.92 × the weakest + (1 − 0.92) × the mean of the
// others, to 0 decimals (ties to even); the weakest alone when only one is present; empty when
// none is. The order of the parts does not matter.
std::optional<std::int64_t> index(std::optional<double> a, std::optional<double> b = std::nullopt,
                                  std::optional<double> c = std::nullopt);

// The level name of a score.
enum class Band : std::uint8_t { excellent, good, okay, fair, poor, unknown };
inline constexpr json::Words<Band, 6> band_words{{"excellent", "good", "okay", "fair", "poor", "unknown"}};
constexpr const auto& json_words(Band) { return band_words; }

// Excellent from 90, good from 80, okay from 70, fair from 50, else poor (also below 0 and NaN);
// unknown when there is no score.
Band band_of(std::optional<double> score);
// The word of `band_of`.
std::string_view band(std::optional<double> score);

// Whether an index is given in this connection state: not while the router, the line or the
// tunnel is down ("local-down", "wan-down", "tunnel-down", matched exactly).
bool scored_now(const OpenStateWord& state);

struct Point {
  double x = 0.0;
  double y = 0.0;
};

// Piecewise-linear lookup in a non-empty table with x ascending: the first y at or below the
// first x, the last y at or above the last x (and for NaN), linear in between.
double interp(std::span<const Point> table, double x);

// Lag figure in ms → responsiveness score.
inline constexpr std::array<Point, 9> responsiveness_table{
    {{10, 100}, {20, 95}, {35, 88}, {60, 78}, {100, 68}, {200, 50}, {400, 30}, {800, 10}, {1500, 0}}};
// Download rate in Mbit/s → score.
inline constexpr std::array<Point, 9> download_table{
    {{0, 0}, {5, 25}, {25, 55}, {50, 70}, {100, 82}, {200, 90}, {300, 94}, {500, 98}, {750, 100}}};
// Upload rate in Mbit/s → score.
inline constexpr std::array<Point, 7> upload_table{{{0, 0}, {2, 30}, {5, 55}, {10, 70}, {20, 82}, {50, 92}, {100, 100}}};

// The responsiveness score of a lag figure, 1 decimal: 100 at 10 ms or less, 0 from 1500 ms.
double responsiveness(double lag_ms);

// ---- speed ----

// One finished speed check as the scores see it.
struct SpeedCheck {
  double down_mbps = 0.0;
  std::optional<double> up_mbps{};          // empty when the upload gave no figure
  std::optional<std::uint32_t> band_mhz{};  // Wi-Fi channel centre frequency the check ran on
  double at = 0.0;                          // when it ran, Unix seconds

  friend bool operator==(const SpeedCheck&, const SpeedCheck&) = default;
};

// The speed part from the recent checks of this network. The rates are not rounded.
struct SpeedReading {
  std::optional<double> down_mbps;        // lower median of the counted checks' downloads
  std::optional<double> up_mbps;          // lower median of their uploads that are present
  std::optional<double> usual_down_mbps;  // the 30-day baseline
  std::optional<double> score;            // 0–100, 1 decimal
  std::uint32_t checks = 0;               // how many counted, 0 to 3
  bool counts_for_the_index = false;      // at least two counted: only then the index takes the score

  friend bool operator==(const SpeedReading&, const SpeedReading&) = default;
};

// Whether a check still speaks for the line: no older than 3 hours and not in the future, and on
// the same Wi-Fi band (2.4, 5 or 6 GHz) as now when both bands are known, else taken at or after
// the last band change.
bool speed_check_counts(const SpeedCheck& check, double now, std::optional<double> band_changed_at,
                        std::optional<std::uint32_t> band_mhz);

// The usual download rate: the 90th percentile (nearest rank) of the downloads of the last 30
// days, given at least 5 of them.
std::optional<double> speed_baseline(std::span<const SpeedCheck> checks, double now);

// The speed part from the network's checks, newest first: the first three that count.
SpeedReading speed_from_history(std::span<const SpeedCheck> checks, double now, std::optional<double> band_changed_at,
                                std::optional<std::uint32_t> band_mhz);

// (3 × download score + upload score) / 4, or the download score alone without an upload figure;
// 1 decimal; empty without a download figure.
std::optional<double> speed_absolute(std::optional<double> down, std::optional<double> up);

// The absolute speed score less up to 35 points when the download falls below 60 % of this
// network's usual rate (all 35 at a download of 0); never below 0; 1 decimal.
std::optional<double> speed(std::optional<double> down, std::optional<double> up, std::optional<double> usual);

// ---- reliability ----

// 100 less the outage share of the watched window (a day when not given) and less up to 25
// points for disruptions, each charged 300 s on top of the time they lasted; 0 to 100, 1
// decimal; empty when less than an hour was watched.
std::optional<double> reliability(std::int64_t disruptions, std::optional<double> watched_s, double outage_share,
                                  double disruption_share);

// The captions of what reliability was charged against (spec/watched-words.json).
struct WatchedWords {
  std::string none;    // {minutes}
  std::string one;     // {minutes}
  std::string many;    // {dropouts}, {minutes}
  std::string short_;  // {watched}, {window}

  static constexpr auto json_fields() {
    return json::fields<WatchedWords>("struct WatchedWords", json::field("none", &WatchedWords::none),
                                      json::field("one", &WatchedWords::one), json::field("many", &WatchedWords::many),
                                      json::field("short", &WatchedWords::short_));
  }
  static json::Result<WatchedWords> from_json(const json::Value& v);
  friend bool operator==(const WatchedWords&, const WatchedWords&) = default;
};

// The whole table text: only "words" is read (required, once); other top-level keys are the
// maintainers' and are skipped.
struct WatchedWordsTable {
  WatchedWords words;

  static constexpr auto json_fields() {
    return json::fields<WatchedWordsTable>("struct WatchedWordsTable", json::field("words", &WatchedWordsTable::words));
  }
  static json::Result<WatchedWordsTable> read(std::string_view text);
  friend bool operator==(const WatchedWordsTable&, const WatchedWordsTable&) = default;
};

// The caption under the reliability score: under an hour watched, the dropouts so far and the
// whole minutes watched; a watched time more than half an hour short of the window, the whole
// hours watched of the window (ties to even); otherwise none.
std::optional<std::string> watched_words(std::int64_t dropouts, double watched_s, double window_s);

// Reads a built-in caption table, or stops the program with "spec/watched-words.json: " and the
// reader's error: the table is part of the program, so a table that does not read is a fault of
// the build, with no fallback.
WatchedWords read_watched_words_or_stop(std::string_view text);

// The process-wide captions, parsed from the built-in text at the first call (exactly once, even
// when several threads ask at once).
const WatchedWords& watched_words_spec();

// How many times this process has parsed the built-in captions (0 or 1), for tests.
int watched_words_parse_count();

}  // namespace tolvaran::score
