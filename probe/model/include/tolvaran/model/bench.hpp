// The bench of internet instruments.
//
// The probe plan lists several internet instruments; all are probed, but only the seated
// (active) ones stand for the internet in the figures. An unusable seated instrument is replaced
// at once by the best usable challenger; otherwise every 300 s the worst seated instrument is
// compared with the best challenger, which takes the seat only after beating it by 20 % in two
// comparisons in a row. An instrument that changes state three times within an hour is held back
// for 30 minutes.
//
// `Kind`, the instrument kinds, lives here too: its position indexes every per-kind table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::bench {

// The six instrument kinds. Use it like an enumeration (Kind::dns_common, switch (kind));
// index() is the position 0 to 5 that per-kind tables are indexed by.
class Kind {
 public:
  enum Value : std::uint8_t { icmp = 0, tcp, quic, dns, http, dns_common };

  static constexpr std::size_t count = 6;
  // The wire names in index order; in JSON a string holding one of them, any other word an
  // unknown variant listing the six.
  static constexpr json::Words<Value, count> words{{"icmp", "tcp", "quic", "dns", "http", "dns-common"}, "enum Kind"};
  static constexpr const std::array<std::string_view, count>& wire_names = words.words;
  static constexpr std::array<Value, count> all{icmp, tcp, quic, dns, http, dns_common};

  constexpr Kind() = default;
  constexpr Kind(Value v) : value_(v) {}  // NOLINT: implicit, so Kind::icmp is a Kind
  constexpr operator Value() const { return value_; }

  constexpr std::size_t index() const { return value_; }
  constexpr std::string_view wire_name() const { return words.word(value_); }

  // Exact, case-sensitive match of a wire name ("DNS" and "dns_common" give none).
  static constexpr std::optional<Kind> from_wire(std::string_view text) {
    if (auto v = words.from_word(text)) return Kind(*v);
    return std::nullopt;
  }
  static constexpr std::optional<Kind> from_index(std::size_t i) {
    if (i >= count) return std::nullopt;
    return Kind(all[i]);
  }

  static json::Result<Kind> from_json(const json::Value& v) {
    Value out = icmp;
    if (auto e = words.decode(v, out)) return std::unexpected(std::move(*e));
    return Kind(out);
  }
  void write_json(json::Writer& w) const { w.string(wire_name()); }

 private:
  Value value_ = icmp;
};

// One instrument of the bench.
struct Instrument {
  std::string key;     // from the probe plan, unique within the bench
  std::string target;  // address or host name, as the plan gives it
  Kind kind;
  bool active = false;             // seated
  double quarantined_until = 0.0;  // Unix seconds until which it is held back after flapping
  std::uint32_t wins = 0;          // consecutive full comparisons won as the best challenger
  std::vector<double> flips;       // times of its latest state changes (at most 32), oldest first

  static constexpr std::size_t max_flips = 32;

  // At least 3 state changes within the last hour (now - time <= 3600).
  bool flapping(double now) const;
};

// What the live snapshot shows of one instrument.
struct InstrumentView {
  std::string key;
  std::string target;
  Kind kind;
  bool active = false;
  bool quarantined = false;  // held back at this moment
  std::optional<double> p50;
  std::optional<double> p95;
  std::optional<double> jitter;
  std::optional<double> loss;
  std::uint64_t count = 0;  // 0 when the instrument has no statistics

  friend bool operator==(const InstrumentView&, const InstrumentView&) = default;
};

// One change made by Bench::evaluate: the instrument's key and its new seated state.
struct Change {
  std::string key;
  bool active = false;

  friend bool operator==(const Change&, const Change&) = default;
};

// One instrument as the probe plan gives it to a new bench.
struct Entry {
  std::string key;
  Kind kind;
  std::string target;
};

// Badness of one instrument's statistics, lower is better: 0.1 × p50 + 2000 × loss + (p95 − p50).
// Empty with fewer than 8 samples, or without p50 and without loss.
std::optional<double> penalty(const Stats* s);
std::optional<double> penalty(const std::optional<Stats>& s);

// The penalty of a challenger with fewer samples (below `minimum`) than the seated `reference`:
// its spread is assumed to reach towards its maximum, but not beyond the reference's spread.
std::optional<double> challenger_penalty(const Stats* s, std::uint64_t minimum, const Stats* reference);
std::optional<double> challenger_penalty(const std::optional<Stats>& s, std::uint64_t minimum,
                                         const std::optional<Stats>& reference);

// A penalty below this is healthy (a loss of 95 % alone is not).
inline constexpr double healthy_below = 1900.0;

class Bench {
 public:
  // Seconds between two full comparisons.
  static constexpr double full_every_s = 300.0;
  // Window within which three changes count as flapping, and how long it holds an instrument.
  static constexpr double flap_window_s = 3600.0;
  static constexpr double hold_s = 1800.0;

  Bench() = default;
  // One instrument per entry in plan order; the first two are seated.
  explicit Bench(std::span<const Entry> entries);

  // Quick repair of unusable seats, then (at most every 300 s) the full comparison. `stats`
  // holds each instrument's statistics by key (missing means none). Returns the changes in the
  // order they were made.
  std::vector<Change> evaluate(const StatsMap& stats, double now);

  // One view per instrument, in bench order.
  std::vector<InstrumentView> snapshot(const StatsMap& stats, double now) const;

  // Keys of the seated instruments, in bench order.
  std::vector<std::string> active_keys() const;

  std::vector<Instrument> instruments;  // in plan order
  double last_full = 0.0;               // Unix seconds of the last full comparison

 private:
  void set_active(Instrument& inst, bool active, double now, std::vector<Change>& changes);
};

}  // namespace tolvaran::bench

namespace tolvaran {
using bench::Bench;
using bench::Kind;
}  // namespace tolvaran
