// The record of one measured minute and its JSON text. The store writes the text once into the
// history and queues the very same bytes as the minute's upload line, and every reader of the
// history parses it back with the strict reader here, so the writer's output is fixed byte for
// byte: keys in declared order, some absent values written as null and others left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/load.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/model/series.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::minute {

// The paired probe's tallies of the minute: the scoring model's record, which local loss reads.
using PairCounts = score::PairCounts;

// Statistics of one observed instrument: the eight Stats keys standing directly in the object,
// then "phases" (request phases by name: "connect", "tls", "wait") unless it is empty.
struct ObservedStats {
  Stats stats;
  StatsMap phases;

  // "phases" missing or null gives an empty map, given twice is refused; inside it a repeated
  // phase keeps the later value.
  static constexpr auto json_fields() {
    return json::fields<ObservedStats>("struct ObservedStats", json::flatten(&ObservedStats::stats),
                                       json::omit_if_default("phases", &ObservedStats::phases).null_as_default());
  }
  static json::Result<ObservedStats> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const ObservedStats&, const ObservedStats&) = default;
};

// One observed instrument of the minute as the daemon hands it over.
struct ObservedSamples {
  std::string key;
  std::vector<Sample> samples;
  std::vector<std::pair<std::string, std::vector<Sample>>> phases;

  // The Stats of all samples, and of each phase's samples; a phase named twice keeps the later.
  ObservedStats stats() const;
};

// The `observed` map of a minute: one entry per observed instrument by key, in ascending byte
// order; an instrument given twice keeps the later entry.
std::map<std::string, ObservedStats> observed_map(std::span<const ObservedSamples> observed);

// The interface's own traffic over one minute, from its counter samples.
struct MinuteTraffic {
  double span_s = 0.0;  // first to last counter sample, at least 30 s
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  double rx_mean_bps = 0.0;
  double tx_mean_bps = 0.0;
  std::optional<double> rx_peak_bps;  // left out when absent
  std::optional<double> tx_peak_bps;
  double rx_mean_pps = 0.0;
  double tx_mean_pps = 0.0;
  std::optional<double> rx_peak_pps;
  std::optional<double> tx_peak_pps;

  static constexpr auto json_fields() {
    using T = MinuteTraffic;
    return json::fields<T>(
        "struct MinuteTraffic", json::field("span_s", &T::span_s), json::field("rx_bytes", &T::rx_bytes),
        json::field("tx_bytes", &T::tx_bytes), json::field("rx_packets", &T::rx_packets),
        json::field("tx_packets", &T::tx_packets), json::field("rx_mean_bps", &T::rx_mean_bps),
        json::field("tx_mean_bps", &T::tx_mean_bps), json::omit_if_none("rx_peak_bps", &T::rx_peak_bps),
        json::omit_if_none("tx_peak_bps", &T::tx_peak_bps), json::field("rx_mean_pps", &T::rx_mean_pps),
        json::field("tx_mean_pps", &T::tx_mean_pps), json::omit_if_none("rx_peak_pps", &T::rx_peak_pps),
        json::omit_if_none("tx_peak_pps", &T::tx_peak_pps));
  }
  static json::Result<MinuteTraffic> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;
  friend bool operator==(const MinuteTraffic&, const MinuteTraffic&) = default;
};

// The load tag of n samples of which k were taken while the line was loaded: idle when n is 0 or
// k is below min(n, 10), loaded when all were, mixed otherwise. (A minute that overlaps a speed
// check is tagged check by the row's builder instead.)
load::Tag load_tag(std::span<const Sample> samples);

// A speed check's window, Unix seconds, both ends included.
struct CheckWindow {
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const CheckWindow&, const CheckWindow&) = default;
};

// What the daemon hands over to build one minute's row. Sample lists are of the last 60 s unless
// said otherwise; everything moves into the builder, which keeps what the row holds.
struct MinuteInputs {
  double now = 0.0;                              // the build time, Unix seconds
  std::vector<Sample> local_samples;             // the router probe
  std::vector<std::vector<Sample>> edge_samples;  // one list per edge probe; no lists on a tether
                                                  // or when an edge target goes through a tunnel
  std::vector<std::vector<Sample>> internet_samples;  // one list per active internet instrument
  std::vector<std::string> instruments;              // their keys, in the same order
  std::vector<std::vector<Sample>> load_samples;     // the same instruments over the last 300 s
  std::vector<Sample> icmp_samples;                  // the first ICMP internet instrument, or none
  std::optional<std::vector<Sample>> pairs;          // the paired probe's answered pairs; absent
                                                     // without a paired probe
  std::optional<std::vector<Sample>> lost_pairs;     // its pairs whose router echo was lost
  std::vector<ObservedSamples> observed;             // the instruments the plan marks as observed
  std::vector<CheckWindow> check_windows;  // speed checks ended in the last 180 s, and a running
                                           // one as (its start, now + 3)
  std::optional<double> rx_bps;  // the interface's recent rates: bytes and packets per second
  std::optional<double> tx_bps;
  std::optional<double> rx_pps;
  std::optional<double> tx_pps;
  std::optional<MinuteTraffic> traffic;
  wire::Link link;
  std::optional<wire::Network> network;  // absent without a gateway
  std::optional<wire::Vpn> vpn;
  std::vector<wire::BlockedProbe> blocked;
  std::optional<OutageLeg> outage;
  std::optional<std::int32_t> tz_offset_s;
  bool metered = false;  // the path is reported expensive, or the network is a tether
  bool captive = false;
};

// One measured minute. The comment after each field says how its key is written when the value
// is absent: "null" (key written with null) or "left out".
struct MinuteRow {
  std::string type = "minute";          // always; read without checking
  std::int64_t ts = 0;                  // start of the minute, a multiple of 60
  Stats local;                          // router (local leg) samples
  std::optional<Stats> edge;            // null
  Stats internet;                       // merged internet instruments
  std::optional<Stats> wan;             // left out
  std::optional<PairCounts> pairs;      // left out
  std::vector<std::string> instruments;  // always, may be []
  std::map<std::string, ObservedStats> observed;  // left out when empty
  std::optional<double> lag_icmp;       // null
  std::optional<double> lag_idle;       // null
  std::optional<double> lag_loaded;     // null
  std::optional<double> drain_ms;       // left out
  std::optional<bool> drain_settled;    // left out; present exactly when drain_ms is
  std::optional<std::string> drain_source;  // left out
  std::optional<bool> drain_unresolved;     // left out; the builder sets it only to true
  std::optional<double> rx_bps;         // null; bytes per second
  std::optional<double> tx_bps;         // null
  std::optional<double> rx_pps;         // left out; packets per second
  std::optional<double> tx_pps;         // left out
  std::optional<MinuteTraffic> traffic;  // left out
  load::OpenTag load = load::Tag::idle;  // another word read is kept as it is
  wire::Link link;
  std::optional<wire::Network> network;  // null
  bool metered = false;
  std::optional<std::int32_t> tz_offset_s;  // left out
  std::optional<wire::Vpn> vpn;             // left out
  std::vector<wire::BlockedProbe> blocked;  // left out when empty; at most 16
  bool captive = false;                     // left out when false
  std::optional<OpenOutageLeg> outage;     // left out; another word read is kept and means none

  static constexpr auto json_fields() {
    using T = MinuteRow;
    return json::fields<T>(
        "struct MinuteRow", json::field("type", &T::type), json::field("ts", &T::ts), json::field("local", &T::local),
        json::null_if_none("edge", &T::edge), json::field("internet", &T::internet), json::omit_if_none("wan", &T::wan),
        json::omit_if_none("pairs", &T::pairs), json::field("instruments", &T::instruments),
        json::omit_if_default("observed", &T::observed),  // null is refused as a wrong type
        json::null_if_none("lag_icmp", &T::lag_icmp), json::null_if_none("lag_idle", &T::lag_idle),
        json::null_if_none("lag_loaded", &T::lag_loaded), json::omit_if_none("drain_ms", &T::drain_ms),
        json::omit_if_none("drain_settled", &T::drain_settled), json::omit_if_none("drain_source", &T::drain_source),
        json::omit_if_none("drain_unresolved", &T::drain_unresolved), json::null_if_none("rx_bps", &T::rx_bps),
        json::null_if_none("tx_bps", &T::tx_bps), json::omit_if_none("rx_pps", &T::rx_pps),
        json::omit_if_none("tx_pps", &T::tx_pps), json::omit_if_none("traffic", &T::traffic),
        json::field("load", &T::load), json::field("link", &T::link), json::null_if_none("network", &T::network),
        json::field("metered", &T::metered), json::omit_if_none("tz_offset_s", &T::tz_offset_s),
        json::omit_if_none("vpn", &T::vpn), json::omit_if_default("blocked", &T::blocked),
        json::omit_if_default("captive", &T::captive), json::omit_if_none("outage", &T::outage));
  }

  // The row of one minute. Statistics come from the sample lists, the lag figures and the drain
  // from the last 300 s, "load" is "check" when an internet sample lies in a check window (else
  // the load tag of the internet samples), "wan" and "pairs" only with a paired probe; the
  // context is moved over, at most the first 16 blocked probes kept. A traffic summary holding a
  // span or a mean that is not finite is left out: it would be written as null, which its reader
  // refuses, and the stored row could never be read back.
  static MinuteRow build(MinuteInputs inputs);

  // The leg beyond the router: "wan" when the row has it, else the internet leg less the local one.
  Stats far_leg() const;

  // What the local-loss figure reads of this row.
  score::LossMinute loss_minute() const;

  // The compact JSON text: what the history stores and the upload sends.
  std::string to_json() const;

  // The strict reader: one object, nothing but white space after it; keys in any order,
  // unknown keys skipped, a repeated key refused, the first missing required key (in declared
  // order) named. In `observed` and in `phases` a repeated key keeps the later value.
  static json::Result<MinuteRow> read(std::string_view text);
  static json::Result<MinuteRow> from_json(const json::Value& v);
  static constexpr bool json_from_fields = true;

  friend bool operator==(const MinuteRow&, const MinuteRow&) = default;
};

// The most blocked probes one minute row carries.
inline constexpr std::size_t max_blocked = 16;

// The start of the minute holding a wall time: cut to whole seconds (NaN gives 0, beyond the
// signed 64-bit range saturates), then rounded down to a multiple of 60, also for negative times.
std::int64_t minute_start(double wall);

}  // namespace tolvaran::minute

namespace tolvaran {
using minute::CheckWindow;
using minute::MinuteInputs;
using minute::MinuteRow;
using minute::MinuteTraffic;
using minute::ObservedSamples;
using minute::ObservedStats;
using minute::PairCounts;
}  // namespace tolvaran
