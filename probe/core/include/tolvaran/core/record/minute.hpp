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

#include "tolvaran/core/record/context.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::minute {

// Tallies of the paired router-and-anchor probe for one minute. All three always written and
// required.
struct PairCounts {
  std::uint64_t count = 0;        // paired attempts counted
  std::uint64_t router_lost = 0;  // of them, router reply lost
  std::uint64_t anchor_lost = 0;  // of them, anchor reply lost

  // From the answered pairs (anchor less router times) and the pairs whose router reply was lost
  // (the anchor's own outcome): none when both lists are empty. A sample without a reply is a
  // pair whose anchor did not answer.
  static std::optional<PairCounts> of(std::span<const Sample> answered, std::span<const Sample> router_lost);

  void write_json(json::Writer& w) const;
  static json::Result<PairCounts> from_json(const json::Value& v);
  friend bool operator==(const PairCounts&, const PairCounts&) = default;
};

// Statistics of one observed instrument: the eight Stats keys standing directly in the object,
// then "phases" (request phases by name: "connect", "tls", "wait") unless it is empty.
struct ObservedStats {
  Stats stats;
  StatsMap phases;

  void write_json(json::Writer& w) const;
  // "phases" missing or null gives an empty map, given twice is refused; inside it a repeated
  // phase keeps the later value.
  static json::Result<ObservedStats> from_json(const json::Value& v);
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

  void write_json(json::Writer& w) const;
  static json::Result<MinuteTraffic> from_json(const json::Value& v);
  friend bool operator==(const MinuteTraffic&, const MinuteTraffic&) = default;
};

// The load tag of n samples of which k were taken while the line was loaded: "idle" when n is 0
// or k is below min(n, 10), "loaded" when all were, "mixed" otherwise. (A minute that overlaps a
// speed check is tagged "check" by the row's builder instead.)
std::string_view load_tag(std::span<const Sample> samples);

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
  std::string load;                     // "check", "loaded", "mixed" or "idle"
  wire::Link link;
  std::optional<wire::Network> network;  // null
  bool metered = false;
  std::optional<std::int32_t> tz_offset_s;  // left out
  std::optional<wire::Vpn> vpn;             // left out
  std::vector<wire::BlockedProbe> blocked;  // left out when empty; at most 16
  bool captive = false;                     // left out when false
  std::optional<std::string> outage;       // left out; "local", "wan" or "tunnel"

  // The compact JSON text: what the history stores and the upload sends.
  std::string to_json() const;
  void write_json(json::Writer& w) const;

  // The strict reader: one object, nothing but white space after it; keys in any order,
  // unknown keys skipped, a repeated key refused, the first missing required key (in declared
  // order) named. In `observed` and in `phases` a repeated key keeps the later value.
  static json::Result<MinuteRow> read(std::string_view text);
  static json::Result<MinuteRow> from_json(const json::Value& v);

  friend bool operator==(const MinuteRow&, const MinuteRow&) = default;
};

// The most blocked probes one minute row carries.
inline constexpr std::size_t max_blocked = 16;

// The start of the minute holding a wall time: cut to whole seconds (NaN gives 0, beyond the
// signed 64-bit range saturates), then rounded down to a multiple of 60, also for negative times.
std::int64_t minute_start(double wall);

}  // namespace tolvaran::minute

namespace tolvaran {
using minute::MinuteRow;
using minute::MinuteTraffic;
using minute::ObservedSamples;
using minute::ObservedStats;
using minute::PairCounts;
}  // namespace tolvaran
